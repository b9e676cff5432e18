// app/update/update_settings.h: the optional UPDATES key of the configuration: the pre-release
// channel this machine follows and whether it checks for updates at all.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace app {

// What the UPDATES key asks for; the defaults are what a configuration without it gets.
struct UpdateSettings {
  // The pre-release channel handed to the update check: "a", "b" or "rc"; nullopt: final
  // releases only.
  std::optional<std::string> channel;
  // Whether the service checks for updates, at start-up and every 45 minutes.
  bool enabled = true;
};

// Reads the top-level UPDATES object: "CHANNEL" ("a", "b", "rc" or null) and "ENABLED"
// (true or false), both optional. A value of the wrong shape (UPDATES not an object, an
// unknown channel, an ENABLED that is not a boolean) is logged as one ERROR naming the key
// and the value, and that value's default is used (for UPDATES itself: all defaults).
// Logs at INFO that update checks are switched off, or which channel is followed. Never
// throws. Called once, at start-up.
//
// missing_root: set when this build carries no trusted root (a packaged build made without
// one), naming the file that would hold it. Update checks are then off unless asked for:
// without UPDATES.ENABLED one INFO says so; UPDATES.ENABLED true is an ERROR naming the
// missing root, and the checks stay off, since no check can succeed without it.
UpdateSettings update_settings(const nlohmann::ordered_json& config,
                               const std::optional<std::filesystem::path>& missing_root = {});

}  // namespace app
