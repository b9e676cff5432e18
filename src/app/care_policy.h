// app/care_policy.h: the repository care that a record asks for (RETENTION: which snapshots
// of this host restic's forget keeps; PRUNE: when restic's prune runs) and how long a restic
// that another process's lock refuses is waited for (LOCK_WAIT_MINUTES), read and checked
// from the configuration.
#pragma once

#include "app/repo_record.h"

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace app {

// The keep rules of RETENTION, in the order restic's options are given.
inline constexpr const char* KEEP_KEYS[] = {"KEEP_LAST",   "KEEP_HOURLY",  "KEEP_DAILY",
                                            "KEEP_WEEKLY", "KEEP_MONTHLY", "KEEP_YEARLY"};
inline constexpr long long MAX_KEEP = 1'000'000;
// INTERVAL_HOURS of RETENTION and PRUNE: more than 0, at most a year.
inline constexpr double MAX_CARE_INTERVAL_HOURS = 8760;
inline constexpr double DEFAULT_FORGET_INTERVAL_HOURS = 24;
inline constexpr const char* DEFAULT_MAX_UNUSED = "5%";
inline constexpr double MAX_LOCK_WAIT_MINUTES = 1440;

// CHECK.READ_DATA_DAYS: restic 0.14 takes no more groups in --read-data-subset.
inline constexpr int MAX_READ_DATA_DAYS = 256;
// RESTORE_DRILL.FILES and .MAX_MB (1 MB = 1,000,000 bytes).
inline constexpr int DEFAULT_DRILL_FILES = 20;
inline constexpr int MAX_DRILL_FILES = 1000;
inline constexpr long long DEFAULT_DRILL_MAX_MB = 100;
inline constexpr long long MAX_DRILL_MAX_MB = 100'000;

// A record's RETENTION as restic's forget takes it.
struct RetentionPolicy {
  // Each rule the record names, as (key, count), in the order of KEEP_KEYS.
  std::vector<std::pair<std::string, long long>> keep;
  double interval_hours = DEFAULT_FORGET_INTERVAL_HOURS;  // how often the forget runs
};

// A record's PRUNE.
struct PrunePolicy {
  double interval_hours = 0;  // how often the prune runs (after a forget)
  std::string max_unused = DEFAULT_MAX_UNUSED;  // restic's --max-unused
};

// A record's CHECK: restic's check of the whole repository after a backup.
struct CheckPolicy {
  double interval_hours = 0;          // how often it runs
  std::optional<int> read_data_days;  // T: each check reads the next of T parts of the data;
                                      // nullopt: the structure only
};

// A record's RESTORE_DRILL: files of this host's newest snapshot read back and compared.
struct DrillPolicy {
  double interval_hours = 0;
  int files = DEFAULT_DRILL_FILES;          // at most this many files per drill
  long long max_mb = DEFAULT_DRILL_MAX_MB;  // and at most this many MB together

  long long max_bytes() const { return max_mb * 1'000'000; }
};

// What `repo` asks for. An object that is refused is left out whole, never a part of it, and
// its problem says why.
struct CarePolicies {
  std::optional<RetentionPolicy> retention;  // nullopt: no forget for this record
  std::optional<PrunePolicy> prune;          // only with a retention
  std::optional<CheckPolicy> check;          // nullopt: no check for this record
  std::optional<DrillPolicy> drill;          // nullopt: no restore drill
  // One German sentence per refused object, naming the key, the value and what is allowed,
  // without the repository's name.
  std::vector<std::string> problems;
};

// RETENTION and PRUNE of `repo`; absent or null: none, without a problem. RETENTION is
// refused when it is not an object, names no KEEP_* rule or a key it does not know, holds a
// KEEP_* that is not a whole number from 1 to MAX_KEEP (restic 0.14 reads a negative count as
// "keep nothing"), or an INTERVAL_HOURS that is not a number above 0 up to
// MAX_CARE_INTERVAL_HOURS. PRUNE is refused likewise (INTERVAL_HOURS required; MAX_UNUSED
// text such as "5%", "1G" or "unlimited"), and when the record has no retention that is used
// (a prune follows a forget). CHECK and RESTORE_DRILL stand alone: each is refused when it is
// not an object, names a key it does not know, or has no INTERVAL_HOURS above 0 up to
// MAX_CARE_INTERVAL_HOURS; CHECK also for a READ_DATA_DAYS that is not a whole number from 1 to
// MAX_READ_DATA_DAYS, RESTORE_DRILL for FILES not from 1 to MAX_DRILL_FILES or MAX_MB not from
// 1 to MAX_DRILL_MAX_MB (whole numbers). Never throws.
CarePolicies care_policies(const RepoRecord& repo);

// restic's forget options for `policy`: "--keep-last", "2", ...
std::vector<std::string> forget_arguments(const RetentionPolicy& policy);

// The rule as the log names it: "KEEP_LAST 2, KEEP_DAILY 7".
std::string rule_text(const RetentionPolicy& policy);

// LOCK_WAIT_MINUTES of the configuration's top level.
struct LockWaitSetting {
  std::chrono::seconds limit{0};       // 0: restic's refusal ends the run, as without the key
  std::optional<std::string> problem;  // a value that is refused, in a sentence; 0 applies
};

// LOCK_WAIT_MINUTES: absent or null is 0; a number from 0 to MAX_LOCK_WAIT_MINUTES (fractions
// allowed) is taken; anything else is refused with a problem. Never throws.
LockWaitSetting lock_wait_setting(const nlohmann::ordered_json& config);

}  // namespace app
