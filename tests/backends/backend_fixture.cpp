// backends/backend_fixture.cpp: scratch set-up, configuration and secret checks.
#include "backends/backend_fixture.h"

#include <filesystem>
#include <fstream>
#include <thread>

namespace backends {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// gtest calls this before it constructs the suite's first fixture, and the constructor and
// configure() depend on that: both dereference `mail`, for its CA file and its port. The tests of
// a suite share the one server.
void BackendFixture::SetUpTestSuite() { mail = std::make_unique<test_mail::Server>(); }
void BackendFixture::TearDownTestSuite() { mail.reset(); }

BackendFixture::BackendFixture() {
  fs::create_directories(data() / "Unterordner");
  testing_support::write_file(data() / "eins.txt", "eins\n");
  testing_support::write_file(data() / "zwei.txt", std::string(100000, 'z'));
  testing_support::write_file(data() / "Unterordner" / "drei.txt", "drei\n");
  // A copy for each test, because trust() appends to it and the server's own file must stay as it
  // is.
  fs::copy_file(mail->ca_file(), root() / "ca-bundle.pem");
}

Json BackendFixture::record(const std::string& name, const std::string& url,
                            const std::string& backend) const {
  Json repo = testing_support::repo_record(name, url, "'" + data().string() + "'");
  repo["REPO_BACKEND"] = backend;
  repo["RESTIC_PASSWORD"] = RESTIC_SECRET;
  return repo;
}

void BackendFixture::configure(const Json& repos, const std::string& level) const {
  Json config = {{"LOG_LEVEL", level}, {"REPOSITORIES", repos}};
  config["MAIL"] = {{"SMTP_SERVER", "localhost"},      {"SMTP_PORT", mail->port()},
                    {"SENDER", "quillhold@example.test"}, {"DESTINATION", "admin@example.test"},
                    {"USERNAME", test_mail::USER},     {"PASSWORD", test_mail::PASSWORD}};
  testing_support::write_file(root() / "config.json", config.dump(2));
  // As an administrator keeps it: the passwords in it are for the service alone.
  std::filesystem::permissions(root() / "config.json",
                               std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

Env BackendFixture::service_env(const Env& extra) const {
  Env env = {{"SSL_CERT_FILE", (root() / "ca-bundle.pem").string()},
             {"RESTIC_CACHE_DIR", (root() / "cache").string()},
             {"XDG_CACHE_HOME", (root() / "xdg-cache").string()},
             {"XDG_CONFIG_HOME", (root() / "xdg-config").string()}};
  // Assigned last, so an entry in `extra` replaces a default of the same name.
  for (const auto& [k, v] : extra) env[k] = v;
  return env;
}

Env BackendFixture::restic_env(const Env& extra) const {
  Env env = service_env(extra);
  // Set after the merge, so `extra` cannot change the password here.
  env["RESTIC_PASSWORD"] = RESTIC_SECRET;
  return env;
}

void BackendFixture::trust(const std::string& ca_file) const {
  // Append mode keeps the mail server's CA in the bundle; truncating would break the trust in it.
  std::ofstream bundle(root() / "ca-bundle.pem", std::ios::app);
  bundle << testing_support::read_file(ca_file);
}

std::string BackendFixture::log_file() const {
  return testing_support::read_file(root() / "backup.log");
}

// In the script, mktemp gives concurrent calls separate directories, and the final mv turns
// ".call.Ab12Cd" into "call.Ab12Cd", so restic_calls() sees a call only once both its files are
// written. Arguments and variables end in NUL because they may contain blanks or newlines. With
// `set -e`, a call that cannot be recorded stops before restic starts.
void BackendFixture::use_real_restic() const {
  const fs::path calls = root() / "restic-calls", program = root() / "work" / "quillhold_linux_64";
  fs::create_directories(calls);
  // Each call is written to a hidden directory first and renamed when whole.
  testing_support::write_file(program,
                              "#!/bin/bash\n"
                              "set -e\n"
                              "call=$(mktemp -d '" + calls.string() + "/.call.XXXXXX')\n"
                              "printf '%s\\0' \"$0\" \"$@\" >\"$call/args\"\n"
                              "env -0 >\"$call/env\"\n"
                              "mv \"$call\" \"${call%/.call.*}/call.${call##*/.call.}\"\n"
                              "exec -a \"$0\" /usr/bin/restic \"$@\"\n");
  fs::permissions(program, fs::perms::owner_all);
}

BackendFixture::ResticCalls BackendFixture::restic_calls() const {
  ResticCalls seen;
  // Splits at the terminating NULs: "a\0\0b\0" gives "a", "" and "b". Bytes after the last NUL are
  // dropped.
  auto fields = [](const std::string& raw) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    for (std::size_t end; (end = raw.find('\0', start)) != std::string::npos; start = end + 1)
      parts.push_back(raw.substr(start, end - start));
    return parts;
  };
  // The iterator throws if the directory does not exist, so use_real_restic() has to come first.
  for (const auto& call : fs::directory_iterator(root() / "restic-calls")) {
    // rfind() from position 0 is a prefix test; it passes over the ".call." directories still
    // being written.
    if (call.path().filename().string().rfind("call.", 0) != 0) continue;
    std::string line;
    for (const auto& arg : fields(testing_support::read_file(call.path() / "args")))
      line += (line.empty() ? "" : " ") + arg;
    // The line starts with the program's path, as the script records $0 too. Equal lines merge in
    // the set, so its size is not the number of calls.
    seen.command_lines.insert(line);
    for (const auto& variable : fields(testing_support::read_file(call.path() / "env")))
      seen.environment.insert(variable);
  }
  return seen;
}

bool BackendFixture::wait_count(testing_support::Service& service, const std::string& text,
                                std::size_t times, std::chrono::seconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (count(service.out(), text) >= times) return true;
    // A service that has ended prints no more, so the wait need not last until the limit.
    if (!testing_support::process_alive(service.pid())) return false;
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

void BackendFixture::expect_no_secret(
    const std::vector<std::pair<std::string, std::string>>& texts) {
  // EXPECT_EQ does not stop the test, so one run reports each secret in each text.
  for (const auto& secret : {RESTIC_SECRET, AWS_SECRET, REST_SECRET, test_mail::PASSWORD})
    for (const auto& [name, text] : texts)
      EXPECT_EQ(text.find(secret), std::string::npos) << "a secret in " << name << ":\n" << text;
}

std::size_t count(const std::string& text, const std::string& needle) {
  std::size_t n = 0;
  // Advancing by one counts overlapping matches: "aa" occurs twice in "aaa".
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

}  // namespace backends
