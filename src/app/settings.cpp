// app/settings.cpp: the installation layout, computed in its fixed order from plain inputs.
#include "app/settings.h"

#include "files/utf8.h"

#include <fstream>
#include <iostream>
#include <sstream>

namespace app {
namespace {

// Paths are put together as texts with the separator of the system they belong to, so
// that a Windows layout computed elsewhere reads as it would on Windows.
struct PathText {
  char separator;

  // An empty base gives the name alone, and a base that already ends in a separator gets no second
  // one. An absolute name is appended like any other, so repo_dir tests for one before it calls
  // this.
  std::string join(const std::string& base, std::string_view name) const {
    if (base.empty()) return std::string(name);
    if (is_separator(base.back())) return base + std::string(name);
    return base + separator + std::string(name);
  }
  // Drops trailing separators, then the last name, then the separators before it: "/w/src/"
  // becomes "/w". The first and last loops stop at one character so that the root survives: "/app"
  // gives "/". A single relative name gives an empty text, and "C:\app" gives "C:", to which join
  // adds the separator again.
  std::string parent(const std::string& path) const {
    std::size_t end = path.size();
    while (end > 1 && is_separator(path[end - 1])) --end;
    while (end > 0 && !is_separator(path[end - 1])) --end;
    while (end > 1 && is_separator(path[end - 1])) --end;
    return path.substr(0, end);
  }
  // On Windows a drive counts only with a separator after it: "C:\x" is absolute, "C:x" is not.
  // The size test keeps path[2] in range.
  bool is_absolute(const std::string& path) const {
    if (!path.empty() && is_separator(path.front())) return true;
    return separator == '\\' && path.size() > 2 && path[1] == ':' && is_separator(path[2]);
  }
  // Windows takes both slashes; elsewhere a backslash is an ordinary character of a name.
  bool is_separator(char c) const { return c == separator || (separator == '\\' && c == '/'); }
};

// Only a missing variable is an error; one that is set but empty is returned as it is.
std::string required_env(const SettingsInput& input, const std::string& name) {
  auto value = input.env.find(name);
  if (value == input.env.end())
    throw SettingsError("Die Umgebungsvariable " + name + " ist nicht gesetzt.");
  return value->second;
}

// The braces in platform_dirs fill these by position, and all four are strings, so a changed order
// would still compile and silently swap directories.
struct PlatformDirs {
  std::string per_user_data, per_user_programs, per_machine_programs, per_machine_data;
};

// Windows needs all three variables, even those whose directories the chosen layout does not use.
// Platform::other ends here, so no layout is computed for it.
PlatformDirs platform_dirs(Platform platform, const SettingsInput& input, const PathText& text) {
  if (platform == Platform::windows) {
    std::string local = required_env(input, "LOCALAPPDATA");
    std::string programs = required_env(input, "ProgramFiles");
    std::string data = required_env(input, "PROGRAMDATA");
    return {local, text.join(local, "Programs"), programs, data};
  }
  if (platform == Platform::mac) {
    return {text.join(input.home_dir, "Library"), text.join(input.home_dir, "Applications"),
            "/Applications", "/Library"};
  }
  if (platform == Platform::linux) return {"/usr/local", "/usr/local", "/opt", "/opt"};
  throw SettingsError("Unsupported platform");
}

// REPO_DIR from the text of deploy/repo_settings: the last "REPO_DIR=..." line; a relative
// path is taken from the deploy directory.
std::string repo_dir(const SettingsInput& input, const PathText& text,
                     const std::string& deploy_dir) {
  const std::string file = text.join(deploy_dir, "repo_settings");
  if (!input.repo_settings)
    throw SettingsError("Entwicklungsumgebung: " + file + " nicht gefunden");
  std::optional<std::string> value;
  std::istringstream lines(*input.repo_settings);
  for (std::string line; std::getline(lines, line);) {
    // The file is read in binary mode and getline splits at the line feed only, so a CRLF file
    // would otherwise leave a carriage return at the end of the path.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // Searching backwards from position 0 can match only at the start of the line, so an indented
    // entry is ignored. The prefix has 9 characters: "REPO_DIR=../repo" yields "../repo".
    if (line.rfind("REPO_DIR=", 0) == 0) value = line.substr(9);
  }
  // The last entry counts even when it is empty: an earlier path does not stand in for it.
  if (!value || value->empty())
    throw SettingsError("Entwicklungsumgebung: " + file + " nennt kein REPO_DIR");
  return text.is_absolute(*value) ? *value : text.join(deploy_dir, *value);
}

// An empty environment variable counts as unset, so it cannot blank out the build's host.
std::string update_host(const SettingsInput& input) {
  auto from_env = input.env.find("QUILLHOLD_UPDATE_HOST");
  if (from_env != input.env.end() && !from_env->second.empty()) return from_env->second;
  return input.build_update_host;
}

Platform platform_of(std::string_view system_name) {
  if (system_name == "Linux") return Platform::linux;
  if (system_name == "Windows") return Platform::windows;
  if (system_name == "Darwin") return Platform::mac;
  return Platform::other;
}

}  // namespace

Settings compute_settings(const SettingsInput& input) {
  Settings s;
  s.PLATFORM = platform_of(input.system_name);
  s.ON_LINUX = s.PLATFORM == Platform::linux;
  s.ON_WINDOWS = s.PLATFORM == Platform::windows;
  s.ON_MAC = s.PLATFORM == Platform::mac;
  // Needs the platform flags set above, since every path below is joined and split with this
  // separator.
  const PathText text{s.ON_WINDOWS ? '\\' : '/'};
  // The layout is put together as UTF-8 text; each setting becomes a path once.
  const auto path = [](const std::string& utf8) { return files::utf8_path(utf8); };
  s.MODULE_DIR = path(input.module_dir);
  s.FROZEN = input.frozen;
  s.GLOBAL_OR_LOCAL = "GLOBAL";
  // Two levels up from the module directory: "/w/src/app" gives "/w", and with it "/w/bin" as the
  // development directory.
  const std::string tree_top = text.parent(text.parent(input.module_dir));
  const std::string dev_dir = text.join(tree_top, "bin");
  s.DEV_DIR = path(dev_dir);

  const PlatformDirs dirs = platform_dirs(s.PLATFORM, input, text);
  s.PER_USER_DATA_DIR = path(dirs.per_user_data);
  s.PER_USER_PROGRAMS_DIR = path(dirs.per_user_programs);
  s.PER_MACHINE_PROGRAMS_DIR = path(dirs.per_machine_programs);
  s.PER_MACHINE_DATA_DIR = path(dirs.per_machine_data);

  const bool local = s.GLOBAL_OR_LOCAL == "LOCAL";
  // A development run keeps programs and data together under bin. A packaged run takes the
  // per-machine pair, as GLOBAL_OR_LOCAL is "GLOBAL": on Linux both are "/opt", so the cache
  // becomes "/opt/Quillhold/update_cache".
  const std::string programs =
      !s.FROZEN ? dev_dir : local ? dirs.per_user_programs : dirs.per_machine_programs;
  const std::string data = !s.FROZEN ? dev_dir : local ? dirs.per_user_data : dirs.per_machine_data;
  s.PROGRAMS_DIR = path(programs);
  s.DATA_DIR = path(data);
  s.INSTALL_DIR = path(text.join(programs, APP_NAME));
  const std::string cache = text.join(text.join(data, APP_NAME), "update_cache");
  const std::string metadata = text.join(cache, "metadata");
  s.UPDATE_CACHE_DIR = path(cache);
  s.METADATA_DIR = path(metadata);
  s.TARGET_DIR = path(text.join(cache, "targets"));

  s.UPDATE_HOST = update_host(input);
  // A null system, as on macOS, leaves both URLs unset.
  const char* system = s.ON_WINDOWS ? "windows" : s.ON_LINUX ? "linux" : nullptr;
  if (system && !s.UPDATE_HOST.empty()) {
    const std::string base = "https://" + s.UPDATE_HOST + "/quillhold/" + system;
    s.METADATA_BASE_URL = base + "/metadata/";
    s.TARGET_BASE_URL = base + "/targets/";
  }

  s.TRUSTED_ROOT_SRC = path(text.join(text.parent(input.module_dir), "root.json"));
  // Only a development run needs deploy/repo_settings; its root.json then comes from the
  // repository's metadata instead of from beside the app directory.
  if (!s.FROZEN) {
    const std::string repo = repo_dir(input, text, text.join(tree_top, "deploy"));
    s.REPO_DIR = path(repo);
    s.TRUSTED_ROOT_SRC = path(text.join(text.join(repo, "metadata"), "root.json"));
  }
  s.TRUSTED_ROOT_DST = path(text.join(metadata, "root.json"));
  return s;
}

std::optional<std::string> read_repo_settings(const std::filesystem::path& module_dir) {
  std::ifstream in(module_dir.parent_path().parent_path() / "deploy" / "repo_settings",
                   std::ios::binary);
  // An unreadable file gives nullopt, an empty one an empty text, so repo_dir can report a missing
  // file and a missing entry differently.
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

namespace {
// A local static is built on first use and so does not depend on the initialisation order of other
// files.
std::optional<Settings>& loaded() {
  static std::optional<Settings> settings;
  return settings;
}
}  // namespace

void load_settings() {
  if (loaded()) return;
  SettingsInput input = read_settings_input();
  std::cout << input.module_dir << std::endl;
  // Assigned only when the computation succeeds: after an exception nothing is stored, and a later
  // call starts afresh.
  loaded() = compute_settings(input);
}

const Settings& settings() {
  if (!loaded()) throw SettingsError("the installation settings were not loaded");
  return *loaded();
}

}  // namespace app
