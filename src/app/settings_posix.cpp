// app/settings_posix.cpp: what the installation layout is computed from, on Linux and macOS.
#include "app/settings.h"

#include <cstdlib>

#include <pwd.h>
#include <sys/utsname.h>
#include <unistd.h>

namespace app {
namespace {

std::string system_name() {
  utsname name{};
  if (uname(&name) != 0) return "";
  return name.sysname;
}

std::string home_dir() {
  if (const char* home = std::getenv("HOME"); home && *home) return home;
  if (const passwd* entry = getpwuid(getuid()); entry && entry->pw_dir) return entry->pw_dir;
  return "";
}

// The packaged program's resource directory is the directory of its executable, with
// links resolved, so that a link to the program (in /usr/local/bin, say) finds its files.
std::string packaged_module_dir() {
  std::error_code error;
  auto exe = std::filesystem::canonical("/proc/self/exe", error);
  if (error)
    throw SettingsError("Der Pfad des Programms ist nicht lesbar (/proc/self/exe): " +
                        error.message());
  return (exe.parent_path() / "app").string();
}

}  // namespace

SettingsInput read_settings_input() {
  SettingsInput input;
  input.system_name = system_name();
  for (const char* name : {"LOCALAPPDATA", "ProgramFiles", "PROGRAMDATA", "QUILLHOLD_UPDATE_HOST"})
    if (const char* value = std::getenv(name)) input.env[name] = value;
  input.home_dir = home_dir();
  input.frozen = build::PACKAGED;
  input.build_update_host = std::string(build::UPDATE_HOST);
  if (input.frozen) {
    input.module_dir = packaged_module_dir();
  } else {
    std::filesystem::path module_dir(build::SOURCE_MODULE_DIR);
    std::error_code error;
    auto resolved = std::filesystem::canonical(module_dir, error);
    input.module_dir = (error ? module_dir : resolved).string();
    input.repo_settings = read_repo_settings(module_dir);
  }
  return input;
}

std::string host_name() {
  char name[256] = {};
  if (gethostname(name, sizeof name - 1) != 0 || name[0] == '\0') return "unbekannt";
  return name;
}

}  // namespace app
