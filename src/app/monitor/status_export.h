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
#include "scheduler/task_queue.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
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
  // The repository care, for a record with RETENTION (and PRUNE); nothing is shown without.
  bool retention = false, prune = false;
  std::optional<TimePoint> last_forget, last_prune;  // the last that went through
  std::optional<std::int64_t> snapshots_kept;        // this host's, after the last forget
  std::int64_t snapshots_removed = 0;                // by all forgets so far
  std::optional<CheckFacts> check;                   // with CHECK only
  std::optional<DrillFacts> drill;                   // with RESTORE_DRILL only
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
// every run that ended and when a record becomes overdue (as a subscriber of the records'
// health), and after every update check. The directory is made when missing. A failure to
// write is logged at ERROR once per streak, its end at INFO; nothing is thrown.
//
// Thread-safe without a lock: the facts live on a queue of their own, whose thread alone
// reads and changes them and writes the files, one write after another. The health's news
// is taken as a copy and posted there, so that a run or the alarm never waits for a file.
class StatusBoard : public HealthSubscriber, public CareListener {
 public:
  // When the schedule runs REPOSITORIES[index] next, asked for at the end of each of its
  // runs, from the run's thread; nullopt: never again.
  using NextRunSource = std::function<std::optional<TimePoint>(std::size_t index)>;

  // `status` lists the scheduled records.
  // `lock`: the directory's lock, when it has been taken already; else the first write
  // takes it.
  StatusBoard(std::filesystem::path dir, ServiceStatus status,
              std::optional<lockfile::Lock> lock = std::nullopt);
  // Writes what was posted before it ends.
  ~StatusBoard() override;

  // Takes the facts of a record's health; the end of a run with the run's facts and its next
  // run time, and writes the files, as does a record that has become overdue.
  void health_changed(const HealthEvent& event) override;
  // Takes the facts of a record's repository care and writes the files.
  void care_ended(std::size_t index, const RepoRecord& repo, const CareOutcome& outcome) override;

  // Setter for what the schedule knows; it does not write. `index` is the position in
  // REPOSITORIES; records that are not scheduled are passed over.
  void set_next_run(std::size_t index, TimePoint when);
  // The result of an update check that has just ended; writes the files, and returns when
  // they are written.
  void update_checked(TimePoint when, bool success);

  // Sets the source of each record's next run time after a run; before the first run starts
  // (the runs' threads read it without a lock). Without one, a run leaves the next run time as
  // it was set.
  void set_next_run_source(NextRunSource source);

  // Writes both files now, and returns when they are written.
  void write();

  // The facts once everything posted before has been taken.
  ServiceStatus snapshot() const;

 private:
  // The queue's thread only.
  RepoStatus* find(std::size_t index);
  void take_health(const HealthEvent& event);
  void write_now();
  bool locked();  // the directory's lock is this board's

  // Runs `task` on the queue and waits for it.
  void on_queue(std::function<void()> task) const;

  const std::filesystem::path m_dir;
  NextRunSource m_next_run;  // set before the runs start; read from the runs' threads
  // The queue's thread only, after the constructor:
  std::optional<lockfile::Lock> m_dir_lock;
  ServiceStatus m_status;
  std::vector<std::uint64_t> m_health_sequence;  // by position in m_status.repositories
  bool m_write_failing = false;
  mutable scheduler::TaskQueue m_queue;  // last: ended first, while the members above still live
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
