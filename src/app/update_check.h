// app/update_check.h: the check for a newer version of the service and its hand-over to
// the platform installer.
#pragma once

#include "app/config.h"
#include "app/settings.h"
#include "install/install.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace app {

// How long one check may take in all, through every transfer's deadline: at start-up, so
// that a slow or hostile update server delays the first backups but never stops them; in a
// scheduled run, well within the 45 minutes between checks.
inline constexpr std::chrono::seconds STARTUP_UPDATE_BUDGET{120};
inline constexpr std::chrono::seconds SCHEDULED_UPDATE_BUDGET{30 * 60};

// The rules of the update road between finding a version and installing it: which version
// is held back, when one handed over before is tried again, what is checked and kept before
// the installer runs. The check knows them only through this interface; the service loop
// hands it the service's own (app/update/update_road.h). Called on the check's thread,
// under its lock; one check at a time.
class UpdatePolicy {
 public:
  // What the policy says of one version on offer, newer than APP_VERSION.
  class Offer {
   public:
    virtual ~Offer() = default;
    // Whether the version is left alone, said at DEBUG only: it is found at every check.
    virtual bool held_back() = 0;
    // Whether the check goes on to install it now; says why when it does not.
    virtual bool due(bool at_startup) = 0;
    // Installs it from the unpacked tree `tree` by `install` (the installer, which ends the
    // process when it succeeds), or refuses it, saying why; throws what fails.
    virtual void install(const std::filesystem::path& tree,
                         const std::function<void()>& install) = 0;
  };
  virtual ~UpdatePolicy() = default;
  // Before the server is asked: tidies what earlier checks left in UPDATE_CACHE_DIR.
  virtual void tidy(const Settings& settings) = 0;
  // The policy's view of `version`, on offer now.
  virtual std::unique_ptr<Offer> offer(const Settings& settings, const std::string& version) = 0;
};

// What one check works with; the operations below fill it from the process's settings.
struct UpdateContext {
  const Settings& settings;
  install::Installer installer;  // empty: this system has none
  std::chrono::steady_clock::time_point deadline;
  // The check at start-up: a version handed to the installer less than one check interval
  // before is not installed again but logged as not taken (as the policy says).
  bool at_startup = false;
  // The rules between finding a version and installing it; none: a version found is
  // installed as it is.
  UpdatePolicy* policy = nullptr;
  // The pre-release channel search_for_update() follows (UPDATES.CHANNEL); none: releases only.
  std::optional<std::string> channel = std::nullopt;
};

// The update job: creates INSTALL_DIR, METADATA_DIR and TARGET_DIR, copies the trusted root
// into the cache if it holds none (INFO "Trusted root metadata copied to cache."), then
// update() on the context's channel (`channel` for the first form; none by default). Only
// one check works at a time, in this process or another (a lock file in UPDATE_CACHE_DIR);
// a check that finds another under way logs that at DEBUG and returns. Under the lock it
// removes the temporary files that downloads killed midway left in UPDATE_CACHE_DIR, and
// has the policy tidy the rest (UpdatePolicy::tidy). Catches nothing; when an update is
// installed it does not return (the installer ends the process). Returns whether it checked:
// false when another check was under way.
bool search_for_update(const install::System& system,
                       const std::optional<std::string>& channel = std::nullopt,
                       UpdatePolicy* policy = nullptr);
bool search_for_update(const UpdateContext& context);

// Asks the update server for a version newer than APP_VERSION on the channel `pre` ("a",
// "b", "rc" or none); when there is one, logs it at INFO, prints its changes and has it
// downloaded (with progress_hook; written in UPDATE_CACHE_DIR while it arrives), verified,
// unpacked and handed to the installer. A release rolled out to a share of the installations
// is taken only when this installation is among that share (update/rollout.h; the id lies in
// UPDATE_CACHE_DIR/installation_id), else the newest older one it is admitted to. A version
// the policy holds back is not fetched, one it finds not due yet neither (the service's: a
// version handed over before and offered again, at start-up ERROR "Update auf {version} nicht
// übernommen"), and the check returns; the policy has the installer called for the unpacked
// tree (the service's: after the new executable's self-test, with the attempt recorded and
// INFO "Version {version} wird installiert."). Throws on any failure, among them a system
// without update addresses or without an installer. The first form checks with the
// process's settings, within SCHEDULED_UPDATE_BUDGET and without a policy; the service's
// checks go through search_for_update() with the service's policy.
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
