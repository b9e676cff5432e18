// app/settings.h: the application's identity and the installation layout, fixed at start-up.
#pragma once

#include "app/build_settings.h"

#include <filesystem>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace app {

inline constexpr std::string_view APP_NAME = "Quillhold";
// The running version, QUILLHOLD_VERSION of the build (app/build_settings.h).
extern const std::string_view APP_VERSION;
// In UPDATE_CACHE_DIR: the lock an update check holds while it works, and that whatever
// else changes the cache (the probation's end, a clean stop's note) takes too.
inline const std::filesystem::path UPDATE_LOCK_FILE_NAME = "update.lock";

// The system this program runs on. Decided once, by compute_settings(); code that differs
// by system takes it as a plain input.
enum class Platform { linux, windows, mac, other };

// Everything the installation layout is computed from. Paths are texts in the form of the
// system they belong to, so that every system's layout can be computed on any other.
struct SettingsInput {
  std::string system_name;  // as the system reports it ("Linux", "Windows", "Darwin", ...)
  // The environment variables LOCALAPPDATA, ProgramFiles, PROGRAMDATA and
  // QUILLHOLD_UPDATE_HOST, those that are set.
  std::map<std::string, std::string> env;
  std::string home_dir;
  // Packaged run: the program's resource directory / "app"; development run: the source
  // tree's src/app. Absolute, links resolved.
  std::string module_dir;
  bool frozen = false;
  std::string build_update_host;  // the build's QUILLHOLD_UPDATE_HOST, may be empty
  // Development run: the text of deploy/repo_settings at the tree's top; nullopt when the
  // file is missing. Not read in a packaged run.
  std::optional<std::string> repo_settings;
};

// The installation layout. Read-only once computed.
struct Settings {
  // From the system's name: "Linux", "Windows" and "Darwin" (macOS), compared exactly;
  // other for any other name, which has no layout.
  Platform PLATFORM = Platform::other;
  // The platform flags, PLATFORM as three flags.
  bool ON_LINUX = false;
  bool ON_WINDOWS = false;
  bool ON_MAC = false;
  std::filesystem::path MODULE_DIR;
  bool FROZEN = false;
  std::string GLOBAL_OR_LOCAL;
  std::filesystem::path DEV_DIR;
  std::filesystem::path PER_USER_DATA_DIR;
  std::filesystem::path PER_USER_PROGRAMS_DIR;
  std::filesystem::path PER_MACHINE_PROGRAMS_DIR;
  std::filesystem::path PER_MACHINE_DATA_DIR;
  std::filesystem::path PROGRAMS_DIR;
  std::filesystem::path DATA_DIR;
  std::filesystem::path INSTALL_DIR;
  std::filesystem::path UPDATE_CACHE_DIR;
  std::filesystem::path METADATA_DIR;
  std::filesystem::path TARGET_DIR;
  std::string UPDATE_HOST;  // empty when neither the build nor the environment names one
  // Undefined on macOS and when there is no update host.
  std::optional<std::string> METADATA_BASE_URL;
  std::optional<std::string> TARGET_BASE_URL;
  std::filesystem::path REPO_DIR;  // development run only
  std::filesystem::path TRUSTED_ROOT_SRC;
  std::filesystem::path TRUSTED_ROOT_DST;
};

// A layout that cannot be computed: "Unsupported platform", a missing Windows variable, a
// development tree without deploy/repo_settings or its REPO_DIR.
class SettingsError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Computes every setting from `input` alone, in their fixed order. Throws SettingsError.
Settings compute_settings(const SettingsInput& input);

// What this process runs on and from (platform file). Throws SettingsError when the
// program's own location cannot be found.
SettingsInput read_settings_input();

// The text of deploy/repo_settings at the top of the development tree whose src/app is
// `module_dir`; nullopt when it cannot be read. Used by both platform files.
std::optional<std::string> read_repo_settings(const std::filesystem::path& module_dir);

// Computes the settings of this process once, on the main thread before any other thread
// starts: writes the MODULE_DIR line to standard output as soon as that directory is known,
// then the rest. Throws SettingsError; later calls are no-ops.
void load_settings();

// This machine's name as the system gives it (gethostname; the computer's DNS host name on
// Windows), for mails that name the machine; "unbekannt" when it cannot be read. Any thread.
std::string host_name();

// The settings computed by load_settings(). Any thread, after load_settings() succeeded.
const Settings& settings();

}  // namespace app
