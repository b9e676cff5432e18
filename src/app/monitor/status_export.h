// app/monitor/status_export.h: the service's status for people and for Prometheus: the files
// quillhold-status.json and quillhold.prom (the text format that node_exporter's textfile
// collector reads), built from plain facts, and the board that keeps those facts and writes
// the files into STATUS_DIR.
#pragma once

#include "app/config.h"
#include "app/monitor/health.h"
#include "app/repo_record.h"
#include "app/run_outcome.h"
#include "app/time_point.h"
#include "lockfile/lockfile.h"
#include "scheduler/scheduler.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace app {

inline constexpr std::string_view STATUS_JSON_FILE = "quillhold-status.json";
inline constexpr std::string_view STATUS_PROM_FILE = "quillhold.prom";
// How often the service rewrites the status files whatever else runs, so that their age
// tells whether it runs (an update check or a run may be hours away).
inline constexpr auto STATUS_REWRITE_INTERVAL = std::chrono::minutes(15);
// The advisory lock in STATUS_DIR of the service that writes the status files there.
inline constexpr std::string_view STATUS_LOCK_FILE = "quillhold-status.lock";

// What is known of one scheduled record. Facts of the last run are those of the last run
// that ended other than by the service's own stop; nullopt where that run had none (no
// summary, restic never ran) or no run has ended yet.
struct RepoStatus {
  std::size_t index = 0;              // the position in REPOSITORIES
  std::string name;                   // REPO_NAME as the log shows it
  std::optional<TimePoint> last_run;  // the end of the last run
  std::optional<RunResult> last_result;
  std::optional<TimePoint> last_success;  // the end of the last run that made a backup
  std::optional<int> exit_status;         // restic's, a signal's number negated
  std::optional<double> duration_seconds;
  std::optional<std::int64_t> files_new;  // from restic's summary
  std::optional<std::int64_t> files_changed;
  std::optional<std::int64_t> data_added;  // bytes
  std::optional<TimePoint> next_run;
  bool overdue = false;
};

// What is known of the service.
struct ServiceStatus {
  std::string version;
  TimePoint started;
  std::optional<TimePoint> update_check;  // the last attempt
  bool update_check_success = false;      // of that attempt
  std::size_t invalid_repositories = 0;
  std::vector<RepoStatus> repositories;
};

// `value` escaped for a label value of the Prometheus text format: backslash, double quote
// and line feed as \\, \" and \n; everything else as it is.
std::string escape_label_value(std::string_view value);

// quillhold.prom: every metric family once, with HELP and TYPE (all gauges); per record
// labelled repo and index. Times in seconds since 1970. quillhold_last_run_timestamp_seconds
// and quillhold_last_success_timestamp_seconds are 0 for never, so that an alert fires for a
// record that never succeeded; facts that are not known (see RepoStatus) have no sample.
std::string prometheus_text(const ServiceStatus& status);

// quillhold-status.json: the same facts by record, in readable names; times in UTC as
// "2027-01-02T23:00:00Z", unknown facts null. `now` is the time of writing.
std::string status_json(const ServiceStatus& status, TimePoint now);

// The service's status, kept while it runs and written into its directory as both files,
// each atomically (a temporary file beside it, then a rename): write() at start-up, after
// every run that ended (as a RunListener), after every update check and, when the service
// connects it to the alerts, when a record becomes overdue. The directory is
// made when missing. A failure to write is logged at ERROR once per streak, its end at INFO;
// nothing is thrown. Thread-safe: every member takes the board's one lock, the file writing
// included, so that files never interleave.
class StatusBoard : public RunListener {
 public:
  // What another part of the service knows of REPOSITORIES[index], asked for under the
  // board's lock before each write; nullopt: nothing. Must not call back into the board.
  using HealthSource = std::function<std::optional<RecordHealth>(std::size_t index)>;

  // When the schedule runs REPOSITORIES[index] next, asked for at the end of each of its
  // runs, from the run's thread and without the board's lock; nullopt: never again.
  using NextRunSource = std::function<std::optional<TimePoint>(std::size_t index)>;

  // `status` lists the scheduled records.
  // `lock`: the directory's lock, when it has been taken already; else the first write
  // takes it.
  StatusBoard(std::filesystem::path dir, ServiceStatus status,
              std::optional<lockfile::Lock> lock = std::nullopt);

  void run_started(std::size_t index, const RepoRecord& repo) override;
  // Takes the run's facts, its next run time, and writes the files.
  void run_ended(std::size_t index, const RepoRecord& repo, const RunOutcome& outcome) override;

  // Setters for what others know; they do not write. `index` is the position in
  // REPOSITORIES; records that are not scheduled are passed over.
  void set_next_run(std::size_t index, TimePoint when);
  // The result of an update check that has just ended; writes the files.
  void update_checked(TimePoint when, bool success);

  // Sets the source of each record's next run time after a run; before the first run ends.
  // Without one, a run leaves the next run time as it was set.
  void set_next_run_source(NextRunSource source);

  // Sets the source of the overdue flags and last successes; before the board is shared
  // with other threads. Its last success wins when it is later than the board's own.
  void set_health_source(HealthSource source);

  // Writes both files now.
  void write();

  ServiceStatus snapshot() const;

 private:
  RepoStatus* find(std::size_t index);  // with m_lock held
  void write_locked();

  bool locked();  // with m_lock held: the directory's lock is this board's

  const std::filesystem::path m_dir;
  std::optional<lockfile::Lock> m_dir_lock;
  NextRunSource m_next_run;
  HealthSource m_health;
  mutable std::mutex m_lock;  // guards everything below
  ServiceStatus m_status;
  bool m_write_failing = false;
};

// The job of `schedule` that rewrites the files of `board` every STATUS_REWRITE_INTERVAL,
// first one interval from now; `board` must outlive the schedule's runs.
void add_status_rewrites(scheduler::Scheduler& schedule, StatusBoard& board);

// The status board of `config`, for those of its `records` that start-up schedules (valid
// ones), or
// nullptr when STATUS_DIR is not set. A STATUS_DIR that is not text is logged at ERROR and
// not used. The version and start time are those of this process.
//
// The board holds STATUS_LOCK_FILE in the directory for as long as it lives, so that two
// services never overwrite each other's files: when another running service holds it, that
// is logged at ERROR naming the directory and there is no board (no status is written
// there). A directory that cannot be made or locked yet is tried again at each write.
std::shared_ptr<StatusBoard> make_status_board(const Json& config, const Records& records,
                                               TimePoint started);

}  // namespace app
