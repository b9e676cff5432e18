// tests/app/settings_test.cpp: the installation layout of every system, packaged and in
// development, computed from plain inputs.
#include "app/settings.h"

#include "files/utf8.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace app {
namespace {

// The base input for Linux. Tests change single fields of the returned copy, so a case differs
// from a working installation only in what it names.
SettingsInput linux_packaged() {
  SettingsInput in;
  in.system_name = "Linux";
  in.home_dir = "/home/anna";
  in.module_dir = "/opt/Quillhold/app";
  in.frozen = true;
  in.build_update_host = "updates.example.org";
  return in;
}

// Windows takes its directories from these three environment variables; the refusal test removes
// them one at a time to show that none can be missing.
SettingsInput windows_packaged() {
  SettingsInput in;
  in.system_name = "Windows";
  in.env = {{"LOCALAPPDATA", "C:\\Users\\anna\\AppData\\Local"},
            {"ProgramFiles", "C:\\Program Files"},
            {"PROGRAMDATA", "C:\\ProgramData"}};
  in.home_dir = "C:\\Users\\anna";
  in.module_dir = "C:\\Program Files\\Quillhold\\app";
  in.frozen = true;
  in.build_update_host = "updates.example.org";
  return in;
}

// Moves the program and data directories. module_dir has to move along with ProgramFiles, or the
// input would describe a program running from outside the place where it is installed.
SettingsInput windows_packaged_in(const std::string& programs, const std::string& data) {
  SettingsInput in = windows_packaged();
  in.env["ProgramFiles"] = programs;
  in.env["PROGRAMDATA"] = data;
  in.module_dir = programs + "\\Quillhold\\app";
  return in;
}

// No environment is set here: the macOS layout needs only home_dir and fixed system directories.
// The host is set although the expected addresses are empty, which shows that macOS gets none even
// with a host.
SettingsInput mac_packaged() {
  SettingsInput in;
  in.system_name = "Darwin";
  in.home_dir = "/Users/anna";
  in.module_dir = "/Applications/Quillhold/app";
  in.frozen = true;
  in.build_update_host = "updates.example.org";
  return in;
}

// Turns a packaged input into a run from a source tree and leaves the system, environment and host
// as they were. REPO_DIR is relative here, so the expected root path shows which directory it is
// resolved against.
SettingsInput development(SettingsInput in, std::string module_dir) {
  in.frozen = false;
  in.module_dir = std::move(module_dir);
  in.repo_settings = "REPO_DIR=../bin/dev_repository\n";
  return in;
}

// Filled by position in the table below, so the order of the fields matters. Paths are UTF-8 text;
// an empty optional means that there is no address at all, which differs from an empty address.
struct Expected {
  std::string install_dir, update_cache_dir, metadata_dir, target_dir;
  std::string trusted_root_src, trusted_root_dst;
  std::optional<std::string> metadata_url, target_url;
  std::string dev_dir;
};

TEST(Settings, LayoutOfEverySystemPackagedAndInDevelopment) {
  struct Case {
    std::string name;
    SettingsInput input;
    Expected expected;
  };
  // Packaged, the installation is the parent of module_dir and DEV_DIR is "bin" two levels up:
  // /opt/Quillhold/app gives /opt/bin. In development the installation moves into that bin
  // directory with the cache inside it, on Windows and macOS too, where the packaged cache lies in
  // the machine-wide data directory. The trusted root's source then is deploy joined with
  // REPO_DIR, with ".." and the forward slashes left as written.
  const std::vector<Case> cases = {
      {"Linux packaged", linux_packaged(),
       {"/opt/Quillhold", "/opt/Quillhold/update_cache", "/opt/Quillhold/update_cache/metadata",
        "/opt/Quillhold/update_cache/targets", "/opt/Quillhold/root.json",
        "/opt/Quillhold/update_cache/metadata/root.json",
        "https://updates.example.org/quillhold/linux/metadata/",
        "https://updates.example.org/quillhold/linux/targets/", "/opt/bin"}},
      {"Windows packaged", windows_packaged(),
       {"C:\\Program Files\\Quillhold", "C:\\ProgramData\\Quillhold\\update_cache",
        "C:\\ProgramData\\Quillhold\\update_cache\\metadata",
        "C:\\ProgramData\\Quillhold\\update_cache\\targets",
        "C:\\Program Files\\Quillhold\\root.json",
        "C:\\ProgramData\\Quillhold\\update_cache\\metadata\\root.json",
        "https://updates.example.org/quillhold/windows/metadata/",
        "https://updates.example.org/quillhold/windows/targets/", "C:\\Program Files\\bin"}},
      // Names beyond ASCII, as a German Windows has them: each path is the UTF-8 text.
      {"Windows packaged, umlauts",
       windows_packaged_in("C:\\Programme Büro", "D:\\Daten für Jörg"),
       {"C:\\Programme Büro\\Quillhold", "D:\\Daten für Jörg\\Quillhold\\update_cache",
        "D:\\Daten für Jörg\\Quillhold\\update_cache\\metadata",
        "D:\\Daten für Jörg\\Quillhold\\update_cache\\targets",
        "C:\\Programme Büro\\Quillhold\\root.json",
        "D:\\Daten für Jörg\\Quillhold\\update_cache\\metadata\\root.json",
        "https://updates.example.org/quillhold/windows/metadata/",
        "https://updates.example.org/quillhold/windows/targets/", "C:\\Programme Büro\\bin"}},
      {"macOS packaged", mac_packaged(),
       {"/Applications/Quillhold", "/Library/Quillhold/update_cache",
        "/Library/Quillhold/update_cache/metadata", "/Library/Quillhold/update_cache/targets",
        "/Applications/Quillhold/root.json", "/Library/Quillhold/update_cache/metadata/root.json",
        std::nullopt, std::nullopt, "/Applications/bin"}},
      {"Linux development", development(linux_packaged(), "/home/anna/quillhold/src/app"),
       {"/home/anna/quillhold/bin/Quillhold", "/home/anna/quillhold/bin/Quillhold/update_cache",
        "/home/anna/quillhold/bin/Quillhold/update_cache/metadata",
        "/home/anna/quillhold/bin/Quillhold/update_cache/targets",
        "/home/anna/quillhold/deploy/../bin/dev_repository/metadata/root.json",
        "/home/anna/quillhold/bin/Quillhold/update_cache/metadata/root.json",
        "https://updates.example.org/quillhold/linux/metadata/",
        "https://updates.example.org/quillhold/linux/targets/", "/home/anna/quillhold/bin"}},
      {"Windows development", development(windows_packaged(), "C:\\src\\quillhold\\src\\app"),
       {"C:\\src\\quillhold\\bin\\Quillhold", "C:\\src\\quillhold\\bin\\Quillhold\\update_cache",
        "C:\\src\\quillhold\\bin\\Quillhold\\update_cache\\metadata",
        "C:\\src\\quillhold\\bin\\Quillhold\\update_cache\\targets",
        "C:\\src\\quillhold\\deploy\\../bin/dev_repository\\metadata\\root.json",
        "C:\\src\\quillhold\\bin\\Quillhold\\update_cache\\metadata\\root.json",
        "https://updates.example.org/quillhold/windows/metadata/",
        "https://updates.example.org/quillhold/windows/targets/", "C:\\src\\quillhold\\bin"}},
      {"macOS development", development(mac_packaged(), "/Users/anna/quillhold/src/app"),
       {"/Users/anna/quillhold/bin/Quillhold", "/Users/anna/quillhold/bin/Quillhold/update_cache",
        "/Users/anna/quillhold/bin/Quillhold/update_cache/metadata",
        "/Users/anna/quillhold/bin/Quillhold/update_cache/targets",
        "/Users/anna/quillhold/deploy/../bin/dev_repository/metadata/root.json",
        "/Users/anna/quillhold/bin/Quillhold/update_cache/metadata/root.json", std::nullopt,
        std::nullopt, "/Users/anna/quillhold/bin"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Settings s = compute_settings(c.input);
    // Compares as UTF-8 because path::string() on Windows converts to the native narrow encoding,
    // which need not be UTF-8 for names with umlauts.
    EXPECT_EQ(files::utf8_text(s.MODULE_DIR), c.input.module_dir);
    EXPECT_EQ(s.FROZEN, c.input.frozen);
    // The same value is expected for packaged and development runs.
    EXPECT_EQ(s.GLOBAL_OR_LOCAL, "GLOBAL");
    EXPECT_EQ(files::utf8_text(s.DEV_DIR), c.expected.dev_dir);
    EXPECT_EQ(files::utf8_text(s.INSTALL_DIR), c.expected.install_dir);
    EXPECT_EQ(files::utf8_text(s.UPDATE_CACHE_DIR), c.expected.update_cache_dir);
    EXPECT_EQ(files::utf8_text(s.METADATA_DIR), c.expected.metadata_dir);
    EXPECT_EQ(files::utf8_text(s.TARGET_DIR), c.expected.target_dir);
    EXPECT_EQ(files::utf8_text(s.TRUSTED_ROOT_SRC), c.expected.trusted_root_src);
    EXPECT_EQ(files::utf8_text(s.TRUSTED_ROOT_DST), c.expected.trusted_root_dst);
    // Compares the optionals themselves, so on macOS an empty string in place of no address would
    // fail.
    EXPECT_EQ(s.METADATA_BASE_URL, c.expected.metadata_url);
    EXPECT_EQ(s.TARGET_BASE_URL, c.expected.target_url);
  }
}

TEST(Settings, PlatformFlagsAndDirectoriesOfEachSystem) {
  struct Case {
    std::string name;
    SettingsInput input;
    Platform platform;
    bool on_linux, on_windows, on_mac;
    // Filled and compared in this order. On Linux both per-user entries are /usr/local and both
    // per-machine entries /opt, so a mix-up within a pair shows only on the other systems.
    std::vector<std::string> dirs;  // per-user data, per-user programs, per-machine x2
  };
  const std::vector<Case> cases = {
      {"Linux", linux_packaged(), Platform::linux, true, false, false,
       {"/usr/local", "/usr/local", "/opt", "/opt"}},
      {"Windows", windows_packaged(), Platform::windows, false, true, false,
       {"C:\\Users\\anna\\AppData\\Local", "C:\\Users\\anna\\AppData\\Local\\Programs",
        "C:\\Program Files", "C:\\ProgramData"}},
      {"macOS", mac_packaged(), Platform::mac, false, false, true,
       {"/Users/anna/Library", "/Users/anna/Applications", "/Applications", "/Library"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Settings s = compute_settings(c.input);
    EXPECT_EQ(s.PLATFORM, c.platform);
    EXPECT_EQ(s.ON_LINUX, c.on_linux);
    EXPECT_EQ(s.ON_WINDOWS, c.on_windows);
    EXPECT_EQ(s.ON_MAC, c.on_mac);
    // The paths in this table are plain ASCII, so string() gives the same text in any usual narrow
    // encoding.
    EXPECT_EQ((std::vector<std::string>{s.PER_USER_DATA_DIR.string(),
                                        s.PER_USER_PROGRAMS_DIR.string(),
                                        s.PER_MACHINE_PROGRAMS_DIR.string(),
                                        s.PER_MACHINE_DATA_DIR.string()}),
              c.dirs);
  }
}

TEST(Settings, UpdateHostFromTheEnvironmentOverridesTheBuild) {
  struct Case {
    std::string name;
    std::string build_host;
    std::optional<std::string> env_host;
    std::optional<std::string> metadata_url;
  };
  const std::vector<Case> cases = {
      {"build only", "a.example", std::nullopt, "https://a.example/quillhold/linux/metadata/"},
      {"environment wins", "a.example", "127.0.0.1:8443",
       "https://127.0.0.1:8443/quillhold/linux/metadata/"},
      {"environment only", "", "b.example", "https://b.example/quillhold/linux/metadata/"},
      {"empty environment value", "a.example", "", "https://a.example/quillhold/linux/metadata/"},
      {"no host at all", "", std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SettingsInput in = linux_packaged();
    in.build_update_host = c.build_host;
    // Sets the variable only when the case has a value, which keeps "not set" apart from "set to
    // nothing".
    if (c.env_host) in.env["QUILLHOLD_UPDATE_HOST"] = *c.env_host;
    const Settings s = compute_settings(in);
    EXPECT_EQ(s.METADATA_BASE_URL, c.metadata_url);
    // Both addresses come from the same host, so they exist together or not at all. The exact
    // target address is compared in the layout test.
    EXPECT_EQ(s.TARGET_BASE_URL.has_value(), c.metadata_url.has_value());
  }
}

TEST(Settings, RefusesWhatItCannotLayOut) {
  struct Case {
    std::string name;
    // Edits the input in place. A change may replace it as a whole, as the Windows and development
    // cases do, and then take away one thing.
    std::function<void(SettingsInput&)> change;
    std::string message;
  };
  // The system name is matched with its case, so "linux" is refused like FreeBSD. Each other row
  // lacks a single requirement, and the message has to name it.
  const std::vector<Case> cases = {
      {"FreeBSD", [](SettingsInput& in) { in.system_name = "FreeBSD"; }, "Unsupported platform"},
      {"lower-case linux", [](SettingsInput& in) { in.system_name = "linux"; },
       "Unsupported platform"},
      {"Windows without LOCALAPPDATA",
       [](SettingsInput& in) {
         in = windows_packaged();
         // The other two variables stay set, so the message must name this one and not just the
         // first that is looked up.
         in.env.erase("LOCALAPPDATA");
       },
       "Die Umgebungsvariable LOCALAPPDATA ist nicht gesetzt."},
      {"Windows without ProgramFiles",
       [](SettingsInput& in) {
         in = windows_packaged();
         in.env.erase("ProgramFiles");
       },
       "Die Umgebungsvariable ProgramFiles ist nicht gesetzt."},
      {"Windows development without PROGRAMDATA",
       [](SettingsInput& in) {
         in = development(windows_packaged(), "C:\\q\\src\\app");
         // PROGRAMDATA is required in development too, although the update cache then lies under
         // the source tree's bin directory.
         in.env.erase("PROGRAMDATA");
       },
       "Die Umgebungsvariable PROGRAMDATA ist nicht gesetzt."},
      {"development without repo_settings",
       [](SettingsInput& in) {
         in = development(linux_packaged(), "/q/src/app");
         // No value stands for a repo_settings file that was not found, which gets a different
         // message from a file that lacks REPO_DIR.
         in.repo_settings.reset();
       },
       "Entwicklungsumgebung: /q/deploy/repo_settings nicht gefunden"},
      {"development without REPO_DIR",
       [](SettingsInput& in) {
         in = development(linux_packaged(), "/q/src/app");
         in.repo_settings = "OTHER=1\n";
       },
       "Entwicklungsumgebung: /q/deploy/repo_settings nennt kein REPO_DIR"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SettingsInput in = linux_packaged();
    c.change(in);
    try {
      // The result is dropped because only the exception counts. An exception of another type is
      // not caught below and fails the test by itself.
      compute_settings(in);
      ADD_FAILURE() << "no error";
    } catch (const SettingsError& error) {
      // Compares the whole message. The expected side is a std::string, so the text is compared
      // and not the pointer that what() returns.
      EXPECT_EQ(error.what(), c.message);
    }
  }
}

TEST(Settings, RepoDirMayBeAbsoluteAndThePackagedRunIgnoresIt) {
  SettingsInput in = development(linux_packaged(), "/q/src/app");
  // A comment line and CR LF endings must not disturb the parsing: a carriage return left on the
  // value would end up in the middle of the path expected below.
  in.repo_settings = "# development repository\r\nREPO_DIR=/srv/repo\r\n";
  // An absolute REPO_DIR stands by itself, whereas a relative one is joined to the deploy
  // directory.
  EXPECT_EQ(compute_settings(in).TRUSTED_ROOT_SRC.string(), "/srv/repo/metadata/root.json");
  SettingsInput packaged = linux_packaged();
  // A development run without repo_settings is refused; a packaged run must get by without it and
  // take root.json from the installation directory.
  packaged.repo_settings.reset();
  EXPECT_EQ(compute_settings(packaged).TRUSTED_ROOT_SRC.string(), "/opt/Quillhold/root.json");
}

}  // namespace
}  // namespace app
