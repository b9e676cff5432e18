// app/update/update_attempt.h: the record of the last version handed to the installer, and what a
// check does when that same version is offered again.
//
// An update that takes effect replaces the running version, and the new one is never offered
// its own version. A version that is offered again after it was handed to the installer has
// therefore not taken effect: the installer's script could not replace the program (a busy
// program file, a full disk) or started the old version again. Installing it again at once
// would end the service again and again; instead the check waits, longer after each attempt.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

namespace app {

// The time between two scheduled update checks.
inline constexpr std::chrono::minutes UPDATE_CHECK_INTERVAL{45};
// The longest wait between two attempts at the same version.
inline constexpr std::chrono::hours MAX_ATTEMPT_BACKOFF{24};

struct UpdateAttempt {
  std::string version;
  std::chrono::system_clock::time_point at;  // when it was handed to the installer
  long long count = 1;                       // attempts at this version in a row
};

enum class AttemptDecision {
  install,    // go ahead
  not_taken,  // at start-up, the attempt just before did not take effect: an ERROR, no install
  wait,       // the back-off after the last attempt has not passed yet
};

// How long after `count` attempts at one version the next one waits: one check interval after
// the first, doubling with each further attempt, at most MAX_ATTEMPT_BACKOFF.
std::chrono::minutes attempt_backoff(long long count);

// What a check offered `offered` does, given the last attempt recorded and the time `now`:
// - no attempt recorded, or one at another version: install;
// - an attempt recorded after `now` (the clock was set back): install, which records it anew;
// - at start-up, an attempt less than UPDATE_CHECK_INTERVAL ago: not_taken;
// - an attempt less than attempt_backoff(count) ago: wait;
// - else install.
AttemptDecision decide_attempt(const std::optional<UpdateAttempt>& last, const std::string& offered,
                               bool at_startup, std::chrono::system_clock::time_point now);

// The attempt recorded in `file`; nullopt when there is none. Throws std::runtime_error
// naming the file when it cannot be read or is no such record.
std::optional<UpdateAttempt> read_attempt(const std::filesystem::path& file);

// Records in `file`, replacing it atomically, that `version` is handed to the installer at
// `now`: the count of the last attempt plus one when that was the same version, else 1.
void record_attempt(const std::filesystem::path& file, const std::optional<UpdateAttempt>& last,
                    const std::string& version, std::chrono::system_clock::time_point now);

}  // namespace app
