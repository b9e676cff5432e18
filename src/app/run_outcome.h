// app/run_outcome.h: how one backup run ended, as the parts that watch the runs see it
// (alert mails, the state file, heartbeats, the status files).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/repo_record.h"

namespace app {

// The ways a run can end. Only `success` and `incomplete` count as a backup that was made.
enum class RunResult {
  success,      // a summary, and restic exited 0
  incomplete,   // a summary, and restic exited 3: some files could not be read; with ALERTS
                // also a summary after restic skipped a source path that does not exist
  not_started,  // restic was not started: it could not be (missing, not executable), or the
                // preparation before it failed (RunOptions::prepare)
  no_summary,   // restic exited without a summary record
  failed,       // a summary, but restic exited with another non-zero status
  killed,       // restic ended by a signal that the service did not send
  escaped,      // a failure escaped the run (a line that is not JSON, a report that cannot be built)
  stopped,      // the service's own stop ended the run: not a failure
};

// Whether `result` counts as a backup made (success or incomplete).
inline bool made_backup(RunResult result) {
  return result == RunResult::success || result == RunResult::incomplete;
}

// One run's end. Every text in it has had the record's secrets replaced by "***" and its
// control characters escaped: it may be logged, mailed and pinged as it is.
struct RunOutcome {
  RunResult result = RunResult::escaped;
  // restic's exit status (a signal's number negated); nullopt when restic never ran.
  std::optional<int> exit_status;
  std::chrono::system_clock::time_point started;
  std::chrono::system_clock::time_point ended;
  // restic's summary record, when one was read.
  std::optional<nlohmann::ordered_json> summary;
  // The last lines of restic's standard error, oldest first, at most STDERR_TAIL_LINES.
  std::vector<std::string> stderr_tail;
  // The files restic reported it could not read, at most UNREADABLE_FILES_LIMIT.
  std::vector<std::string> unreadable_files;
  // The source paths that did not exist, as restic said it skipped them or as a check before
  // restic started found them, at most UNREADABLE_FILES_LIMIT.
  std::vector<std::string> missing_paths;
  // What failed, in a German sentence; empty for success, incomplete and stopped.
  std::string failure;
  // Whether restic's unlock was started: the run reached restic, whatever came of it.
  bool restic_started = false;
};

// What restic's exit status `status` means, in a few German words ("Repository fehlt" for
// 10); a negative status names the signal. For mails, pings, logs and the status files.
std::string exit_status_meaning(int status);

inline constexpr std::size_t STDERR_TAIL_LINES = 20;
inline constexpr std::size_t UNREADABLE_FILES_LIMIT = 50;

// Told about every backup run, on the run's thread. Several runs may call at once, so
// implementations are thread-safe. They never throw: a watcher's failure is its own to log,
// and never ends or delays a backup.
class RunListener {
 public:
  virtual ~RunListener() = default;
  // The run of REPOSITORIES[index] starts.
  virtual void run_started(std::size_t index, const RepoRecord& repo) = 0;
  // The run of REPOSITORIES[index] has ended as `outcome` says.
  virtual void run_ended(std::size_t index, const RepoRecord& repo, const RunOutcome& outcome) = 0;
};

// The watchers every backup job tells, in order.
using RunListeners = std::vector<std::shared_ptr<RunListener>>;

// How a step of the repository care of a record ended after a backup: the forget (and
// prune) by RETENTION when it was due, restic's check by CHECK, the restore drill by
// RESTORE_DRILL.
enum class CareResult {
  known,    // what is known of it at start-up, before any care of this start
  done,     // the step went through (a check without errors, a drill whose files matched)
  failed,   // restic failed for another reason than a lock, or a drill's file did not match
  waited,   // another process's lock (or a backup of the repository) held it until the next backup
  nothing,  // a drill found no unchanged file to compare
};

enum class CareStep { forget, check, drill };

// What the state file holds of a record's checks.
struct CheckFacts {
  std::optional<std::chrono::system_clock::time_point> last_check;    // ran to an end
  std::optional<std::chrono::system_clock::time_point> last_success;  // found no errors
  std::optional<int> next_subset;  // n of the next --read-data-subset n/T; with READ_DATA_DAYS
};

// What the state file holds of a record's restore drills.
struct DrillFacts {
  double interval_hours = 0;
  std::optional<std::chrono::system_clock::time_point> last_drill;    // ended, whatever its result
  std::optional<std::chrono::system_clock::time_point> last_success;  // every file matched
  std::int64_t files_compared = 0;  // by the last drill that compared
  std::int64_t bytes_read = 0;
};

// One care's end. Its texts are free of the record's secrets and escaped.
struct CareOutcome {
  CareResult result = CareResult::done;
  CareStep step = CareStep::forget;  // which step ended; known: all of them
  std::chrono::system_clock::time_point at;  // when it ended
  // The last forget that went through (at, when done); nullopt: none yet.
  std::optional<std::chrono::system_clock::time_point> last_forget;
  // When the care of the record began: the first forget that was due.
  std::chrono::system_clock::time_point cared_since;
  std::string failure;                    // failed: what failed, with restic's status
  std::vector<std::string> stderr_tail;   // failed: restic's last lines of standard error
  std::vector<std::string> files;         // a drill that failed: one line per file at fault
  // What the state file holds of the record's care after it.
  bool retention = true;                       // whether the record sets RETENTION
  std::optional<std::int64_t> snapshots_kept;  // this host's, after the last forget
  std::int64_t snapshots_removed_total = 0;    // by all forgets so far
  bool prune = false;                          // whether the record sets PRUNE
  std::optional<std::chrono::system_clock::time_point> last_prune;
  std::optional<CheckFacts> check;  // with CHECK only
  std::optional<DrillFacts> drill;  // with RESTORE_DRILL only
};

// Told how each care ended, on the record's job thread; the care of different records may
// end at once. Must not throw.
class CareListener {
 public:
  virtual ~CareListener() = default;
  virtual void care_ended(std::size_t index, const RepoRecord& repo, const CareOutcome& outcome) = 0;
};

}  // namespace app
