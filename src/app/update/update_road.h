// app/update/update_road.h: the service's rules between finding a version and installing it,
// as the update check's policy: bad versions held back, attempts spaced out, the new
// executable's self-test, the installed tree kept for the probation.
#pragma once

#include "app/config.h"
#include "app/settings.h"
#include "app/update/pre_install_check.h"
#include "app/update/self_test.h"
#include "app/update_check.h"

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

namespace app {

// In UPDATE_CACHE_DIR: the record of the last version handed to the installer.
inline const std::filesystem::path ATTEMPT_FILE_NAME = "attempt.json";

// The update check's policy of the service. Built once by the service loop and handed to
// every check; holds nothing between checks, so checks on any thread may share it.
class UpdateRoad : public UpdatePolicy {
 public:
  UpdateRoad() = default;
  explicit UpdateRoad(AlertHook alert) : alert(std::move(alert)) {}

  // Told when a new version fails its self-test before it is installed; may be empty.
  AlertHook alert;
  // How long that self-test may take.
  std::chrono::milliseconds self_test_timeout = SELF_TEST_TIMEOUT;
  // The configuration whose change lets a version that failed its self-test be tried again.
  std::filesystem::path config_file = CONFIG_FILE;

  // tidy_release_cache with config_file.
  void tidy(const Settings& settings) override;
  // Reads UPDATE_CACHE_DIR/attempt.json first (a record that cannot be read is logged at
  // ERROR and taken as none). The offer then holds `version` back while held_back_as_bad
  // says so; finds it due as decide_attempt says (at start-up, ERROR "Update auf {version}
  // nicht übernommen" when the attempt just before did not take effect; INFO when it waits);
  // installs it once passes_pre_install_check passes, recording the attempt, logging INFO
  // "Version {version} wird installiert." and going on by install_on_probation.
  std::unique_ptr<Offer> offer(const Settings& settings, const std::string& version) override;
};

}  // namespace app
