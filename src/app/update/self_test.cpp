// app/update/self_test.cpp: the --self-test mode and the run of a new executable's self-test.
#include "app/update/self_test.h"

#include "app/config.h"
#include "app/mail_report.h"
#include "app/repo_record.h"
#include "files/utf8.h"
#include "logging/logging.h"
#include "net/handle.h"
#include "process/process.h"
#include "text/printable.h"

#include <fmt/format.h>

#include <iostream>
#include <sstream>

namespace app {
namespace {

// How often the output pipe is looked at while the self-test runs; the waits between drain
// standard error.
constexpr std::chrono::milliseconds POLL_INTERVAL{20};

// The problems of each repository, as start-up logs them: an invalid record, and what will
// make every run of a valid one fail. None of them stops the service, and none is this
// version's fault: the self-test passes all the same.
void log_repository_problems(const Json& config) {
  for (const ConfiguredRecord& record : configured_records(config)) {
    const std::string name = record.repo.name_at(record.index);
    if (record.problem) {
      logging::service().error("Repo {}: {}", name, *record.problem);
      continue;
    }
    for (const auto& problem : run_problems(record.repo))
      logging::service().error("Repo {}: {}", name, problem);
  }
}

// Reads what the child has written so far into `out`, keeping at most the limit; false once
// its output has ended. At most 16 reads, so that a child that writes without pause cannot
// keep the caller from its deadline.
bool read_pending(process::Child& child, std::string& out) {
  char buffer[4096];
  for (int reads = 0; reads < 16 && child.output_pending(); ++reads) {
    const std::size_t n = child.read_output(buffer, sizeof buffer);
    if (n == 0) return false;
    const std::size_t room = SELF_TEST_OUTPUT_LIMIT - std::min(out.size(), SELF_TEST_OUTPUT_LIMIT);
    out.append(buffer, std::min(n, room));
  }
  return true;
}

bool names_version(const std::string& output, const std::string& expected) {
  std::istringstream lines(output);
  for (std::string line; std::getline(lines, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line == expected) return true;
  }
  return false;
}

// The version the output names instead, for the reason: the last line that starts with the
// application's name.
std::string named_instead(const std::string& output) {
  const std::string prefix = std::string(APP_NAME) + " ";
  std::istringstream lines(output);
  std::string found;
  for (std::string line; std::getline(lines, line);)
    if (line.rfind(prefix, 0) == 0) found = line.substr(prefix.size());
  if (!found.empty() && found.back() == '\r') found.pop_back();
  return found;
}

std::string status_reason(int status) {
  if (status < 0) return fmt::format("durch Signal {} beendet", -status);
  return fmt::format("mit Status {} beendet", status);
}

}  // namespace

int run_self_test() {
  const Json config = load_config();
  log_repository_problems(config);
  mail_settings(config);
  // libcurl's global set-up, the TLS library and the trust anchors, as the first transfer
  // of the service needs them; no transfer is made.
  net::Handle tls("https", net::Deadline{});
  std::cout << version_line(APP_VERSION) << std::endl;
  return 0;
}

std::filesystem::path program_file(const std::filesystem::path& tree, Platform platform) {
  return tree / (platform == Platform::windows ? "main.exe" : "main");
}

std::optional<std::string> self_test_failure(const std::filesystem::path& program,
                                             const std::string& offered,
                                             std::chrono::milliseconds timeout) {
  process::Spec spec;
  spec.argv = {files::utf8_text(program), "--self-test"};
  spec.env = process::current_environment();
  spec.capture_output = true;
  std::optional<process::Child> child;
  try {
    child.emplace(process::Child::start(spec));
  } catch (const process::Error& error) {
    return fmt::format("kann nicht gestartet werden: {}", error.what());
  }
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::string output;
  std::optional<int> status;
  try {
    bool open = true;
    while (!status && std::chrono::steady_clock::now() < deadline) {
      if (open) open = read_pending(*child, output);
      status = child->wait_for(std::min<std::chrono::milliseconds>(
          POLL_INTERVAL, std::chrono::ceil<std::chrono::milliseconds>(
                             deadline - std::chrono::steady_clock::now())));
    }
    if (status && open) read_pending(*child, output);
  } catch (const process::Error& error) {
    return fmt::format("Ausgabe nicht lesbar: {}", error.what());
  }
  if (!status)
    return fmt::format("nach {:g} s nicht beendet",
                       std::chrono::duration<double>(timeout).count());
  if (*status != 0) return status_reason(*status);
  if (names_version(output, version_line(offered))) return std::nullopt;
  const std::string other = named_instead(output);
  if (other.empty()) return "nennt keine Version";
  return fmt::format("nennt Version {} statt {}", text::printable(other.substr(0, 64)), offered);
}

}  // namespace app
