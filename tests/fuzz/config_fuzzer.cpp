// tests/fuzz/config_fuzzer.cpp: fuzz entry point for the configuration file. The input is
// written to a scratch file and loaded as the service loads it, then its records are
// looked at as start-up looks at them. Oracles: nothing but ConfigError leaves, and no
// error text shows the password seeded into the corpus ("S3cr3t..."), nor a part of it
// (the parser's message once quoted what it read last).
#include "app/monitor/alerts.h"
#include "app/config.h"
#include "app/redact.h"
#include "app/repo_record.h"

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

namespace {

void check_text(std::string_view text) {
  for (std::string_view part : {"S3cr", "P4ss", "w0rd"})
    if (text.find(part) != std::string_view::npos) std::abort();
}

const std::filesystem::path& scratch_file() {
  static const std::filesystem::path file =
      std::filesystem::temp_directory_path() /
      ("quillhold-config-fuzz-" + std::to_string(::getpid()) + ".json");
  return file;
}

// What start-up reads of a loaded file; its failures are ConfigErrors too. (What it shows
// on purpose, a record's name or backend, is not checked: the fuzzer may put any text there.)
void look_at(const app::Json& config) {
  const app::Json& repos = app::repositories(config);
  for (std::size_t i = 0; i < repos.size(); ++i) {
    const app::RepoRecord repo(repos[i]);
    app::repo_config_problem(repo);
    repo.name_at(i);
    app::overdue_limit_hours(repo, config);
    app::redact("Fatal: S3cr3t", repo);
  }
  app::startup_problems(config, app::configured_records(config));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  {
    std::ofstream out(scratch_file(), std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  try {
    look_at(app::load_config(scratch_file()));
  } catch (const app::ConfigError& error) {
    check_text(error.what());
  }
  std::filesystem::remove(scratch_file());
  return 0;
}
