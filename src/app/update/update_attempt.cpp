// app/update/update_attempt.cpp: the record of the last update attempt and the back-off after it.
#include "app/update/update_attempt.h"

#include "app/update/record_file.h"
#include "files/temp_file.h"

#include <nlohmann/json.hpp>

#include <algorithm>

namespace app {

std::chrono::minutes attempt_backoff(long long count) {
  const std::chrono::minutes max = MAX_ATTEMPT_BACKOFF;
  std::chrono::minutes wait = UPDATE_CHECK_INTERVAL;
  // Three attempts give 45 * 2 * 2 = 180 minutes; the sixth reaches 1440, the maximum. Stopping
  // there keeps a huge count from overflowing, and a count below 1 waits 45.
  for (long long i = 1; i < count && wait < max; ++i) wait *= 2;
  return std::min(wait, max);
}

AttemptDecision decide_attempt(const std::optional<UpdateAttempt>& last, const std::string& offered,
                               bool at_startup, std::chrono::system_clock::time_point now) {
  if (!last || last->version != offered) return AttemptDecision::install;
  const auto age = now - last->at;
  // Must come before the comparisons below: a negative age is under both limits and would block
  // the update until the clock caught up.
  if (age < age.zero()) return AttemptDecision::install;
  // With three attempts, a start after 10 minutes gives not_taken; one after 50 falls through to
  // the 180-minute back-off and waits.
  if (at_startup && age < UPDATE_CHECK_INTERVAL) return AttemptDecision::not_taken;
  if (age < attempt_backoff(last->count)) return AttemptDecision::wait;
  return AttemptDecision::install;
}

std::optional<UpdateAttempt> read_attempt(const std::filesystem::path& file) {
  return read_record(file, "kein gültiger Update-Versuch", [](const nlohmann::json& record) {
    UpdateAttempt attempt;
    // at() and get() throw on a missing or mistyped member, which read_record turns into an error
    // naming the file.
    attempt.version = record.at("version").get<std::string>();
    attempt.at = from_unix_seconds(record.at("attempted_at").get<long long>());
    attempt.count = record.at("count").get<long long>();
    return attempt;
  });
}

void record_attempt(const std::filesystem::path& file, const std::optional<UpdateAttempt>& last,
                    const std::string& version, std::chrono::system_clock::time_point now) {
  const long long count = last && last->version == version ? last->count + 1 : 1;
  // The keys and types must match what read_attempt takes.
  const nlohmann::json record = {
      {"version", version},
      {"attempted_at", unix_seconds(now)},
      {"count", count},
  };
  files::write_file_atomically(file, record.dump() + "\n");
}

}  // namespace app
