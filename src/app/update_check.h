// app/update_check.h: the check for a newer version of the service and its hand-over to
// the platform installer.
#pragma once

#include "app/config.h"
#include "app/pre_install_check.h"
#include "app/self_test.h"
#include "app/settings.h"
#include "install/install.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace app {

// How long one check may take in all, through every transfer's deadline: at start-up, so
// that a slow or hostile update server delays the first backups but never stops them; in a
// scheduled run, well within the 45 minutes between checks.
inline constexpr std::chrono::seconds STARTUP_UPDATE_BUDGET{120};
inline constexpr std::chrono::seconds SCHEDULED_UPDATE_BUDGET{30 * 60};

// What one check works with; the operations below fill it from the process's settings.
struct UpdateContext {
  const Settings& settings;
  install::Installer installer;  // empty: this system has none
  std::chrono::steady_clock::time_point deadline;
  // The check at start-up: a version handed to the installer less than one check interval
  // before is not installed again but logged as not taken (app/update_attempt.h).
  bool at_startup = false;
  // Told when a new version fails its self-test before it is installed; may be empty.
  AlertHook alert = {};
  // How long that self-test may take.
  std::chrono::milliseconds self_test_timeout = SELF_TEST_TIMEOUT;
  // The pre-release channel search_for_update() follows (UPDATES.CHANNEL); none: releases only.
  std::optional<std::string> channel = std::nullopt;
  // The configuration whose change lets a version that failed its self-test be tried again.
  std::filesystem::path config_file = CONFIG_FILE;
};

// The update job: creates INSTALL_DIR, METADATA_DIR and TARGET_DIR, copies the trusted root
// into the cache if it holds none (INFO "Trusted root metadata copied to cache."), then
// update() on the context's channel (`channel` for the first form; none by default). Only
// one check works at a time, in this process or another (a lock file in UPDATE_CACHE_DIR);
// a check that finds another under way logs that at DEBUG and returns. Under the lock it
// removes the temporary files that downloads killed midway left in UPDATE_CACHE_DIR, and
// the archives and unpacked trees no check needs any more (tidy_release_cache). Catches
// nothing; when an update is installed it does not return (the installer ends the process).
// Returns whether it checked: false when another check was under way.
bool search_for_update(const install::System& system,
                       const std::optional<std::string>& channel = std::nullopt,
                       const AlertHook& alert = {});
bool search_for_update(const UpdateContext& context);

// Asks the update server for a version newer than APP_VERSION on the channel `pre` ("a",
// "b", "rc" or none); when there is one, logs it at INFO, prints its changes and has it
// downloaded (with progress_hook; written in UPDATE_CACHE_DIR while it arrives), verified,
// unpacked and handed to the installer. A release rolled out to a share of the installations
// is taken only when this installation is among that share (update/rollout.h; the id lies in
// UPDATE_CACHE_DIR/installation_id), else the newest older one it is admitted to. A version
// held back as bad (app/bad_version.h) is not fetched; the unpacked new executable must pass
// its self-test (passes_pre_install_check) before the installer is called, and one that fails
// it is not installed. Just before the installer runs, the version and the time are recorded
// in UPDATE_CACHE_DIR/attempt.json (INFO "Version {version} wird installiert."); a version
// that was handed over before and is offered again waits as decide_attempt says (at start-up,
// ERROR "Update auf {version} nicht
// übernommen"), and the check returns. Throws on any failure, among them a system without
// update addresses or without an installer.
void update(const install::System& system, std::optional<std::string> pre = std::nullopt,
            bool skip_confirmation = true);
void update(const UpdateContext& context, const std::optional<std::string>& pre,
            bool skip_confirmation);

// The installer of the running system over `system`, installing nothing itself:
// install::linux_install on Linux; install::windows_install on Windows; none (an empty
// function) elsewhere.
install::Installer platform_installer(const install::System& system);

// Writes "\r{percent:.1f}%" to standard output, and a line end once the percentage is 100
// or more. A bytes_expected of 0 writes nothing. Any thread.
void progress_hook(std::uint64_t bytes_downloaded, std::uint64_t bytes_expected);

}  // namespace app
