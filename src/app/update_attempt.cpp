// app/update_attempt.cpp: the record of the last update attempt and the back-off after it.
#include "app/update_attempt.h"

#include "files/temp_file.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace app {

// Spaces out repeated installs of one version by means of a small JSON record. What read_attempt
// returns feeds decide_attempt, and record_attempt needs the same value to carry the count
// forward. That count sets the wait computed here.
std::chrono::minutes attempt_backoff(long long count) {
  const std::chrono::minutes max = MAX_ATTEMPT_BACKOFF;
  std::chrono::minutes wait = UPDATE_CHECK_INTERVAL;
  // Stopping at the cap keeps a huge count from overflowing the wait: 45 minutes becomes 90 at
  // count 2, 720 at 5, and stays 1440 from 6 on.
  for (long long i = 1; i < count && wait < max; ++i) wait *= 2;
  return std::min(wait, max);
}

AttemptDecision decide_attempt(const std::optional<UpdateAttempt>& last, const std::string& offered,
                               bool at_startup, std::chrono::system_clock::time_point now) {
  if (!last || last->version != offered) return AttemptDecision::install;
  const auto age = now - last->at;
  if (age < age.zero()) return AttemptDecision::install;
  // Must come before the back-off test: the back-off is never shorter than this interval, so wait
  // would otherwise hide not_taken.
  if (at_startup && age < UPDATE_CHECK_INTERVAL) return AttemptDecision::not_taken;
  if (age < attempt_backoff(last->count)) return AttemptDecision::wait;
  return AttemptDecision::install;
}

std::optional<UpdateAttempt> read_attempt(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) {
    std::error_code error;
    // Only a file known to be absent means no attempt; if the existence check itself fails, the
    // file counts as unreadable.
    if (!std::filesystem::exists(file, error) && !error) return std::nullopt;
    throw std::runtime_error(file.string() + " kann nicht gelesen werden");
  }
  std::ostringstream text;
  text << in.rdbuf();
  // Bad syntax, a missing key and a wrong value type all raise json exceptions, so one handler
  // covers them.
  try {
    const auto record = nlohmann::json::parse(text.str());
    UpdateAttempt attempt;
    attempt.version = record.at("version").get<std::string>();
    attempt.at = std::chrono::system_clock::time_point(
        std::chrono::seconds(record.at("attempted_at").get<long long>()));
    attempt.count = record.at("count").get<long long>();
    return attempt;
  } catch (const nlohmann::json::exception& error) {
    throw std::runtime_error(file.string() + " ist kein gültiger Update-Versuch: " + error.what());
  }
}

void record_attempt(const std::filesystem::path& file, const std::optional<UpdateAttempt>& last,
                    const std::string& version, std::chrono::system_clock::time_point now) {
  const long long count = last && last->version == version ? last->count + 1 : 1;
  const nlohmann::json record = {
      {"version", version},
      {"attempted_at",
       std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count()},
      {"count", count},
  };
  files::write_file_atomically(file, record.dump() + "\n");
}

}  // namespace app
