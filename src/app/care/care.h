// app/care/care.h: the repository care after a backup (switched on by a record's RETENTION,
// CHECK or RESTORE_DRILL): restic's forget of this host's snapshots by the record's rule, then,
// where PRUNE is set, restic's prune; restic's check of the repository; the restore drill; each
// at most once per interval; their times and counts in the state file.
#pragma once

#include "app/care_policy.h"
#include "app/repo_record.h"
#include "app/run_outcome.h"
#include "app/settings.h"
#include "app/state_store.h"
#include "app/time_point.h"

#include <atomic>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace app {

// The care of the records with a RETENTION, CHECK or RESTORE_DRILL that is used. It runs on the
// thread of the record's backup job, right after a backup run, so that the record's next backup
// waits for it (the scheduler starts no job twice): the forget (and prune) after a run that made
// a snapshot, then the check and then the drill after any run, each when its interval has
// passed since the last one in the state file or there is none. A step that restic refuses for
// another process's lock is tried again after lock_retry_delay() (one DEBUG line per attempt)
// as long as the next attempt comes before the record's next backup; then that backup's care
// tries again. While a backup of another record with the same REPO_URL runs, forget, prune and
// check wait the same way: the service never runs them beside its own backup of that
// repository (the drill's calls take restic's shared lock, and a forget, prune or check of this
// service refuses them through restic's lock). Other failures are logged at ERROR with
// restic's last lines; the backup stays a success.
//
// Thread contract: run_started/run_ended from the runs' threads (as a RunListener, it counts
// the backups of each REPO_URL), after_backup from a record's job thread; no lock is taken.
class Care : public RunListener {
 public:
  struct Settings {
    Platform platform = Platform::linux;
    std::string host;  // the host name restic writes into this machine's snapshots
    std::shared_ptr<StateStore> state;
    // Waits `delay`; false when the service ends meanwhile (the care then gives up).
    std::function<bool(std::chrono::seconds delay)> wait;
    // Whether the service is ending: a restic that its stop ended is no failure.
    std::function<bool()> ending;
    std::function<TimePoint()> wall_clock;  // the system's when empty
    // The restore drill's private directory (emptied at each drill's start, removed after).
    std::filesystem::path drill_dir = "../quillhold-drill";
    // Told how each care that was due ended, and by announce(); none: nobody is.
    std::vector<std::shared_ptr<CareListener>> listeners;
  };

  // Cares for the valid ones of `records` that have a RETENTION, CHECK or RESTORE_DRILL that
  // is used.
  Care(const Records& records, Settings settings);

  // Whether any of `records` (valid ones) has a RETENTION, CHECK or RESTORE_DRILL that is used.
  static bool wanted(const Records& records);

  // Tells the listeners what the state file holds of each cared record (CareResult::known).
  // Once, before the first run.
  void announce();

  void run_started(std::size_t index, const RepoRecord& repo) override;
  void run_ended(std::size_t index, const RepoRecord& repo, const RunOutcome& outcome) override;

  // After a backup run of REPOSITORIES[index] that the service's stop did not cut short, on
  // its job's thread: when the run made a `snapshot`, forgets when the last forget is older
  // than the rule's interval (or there is none), then prunes when PRUNE's interval has passed;
  // then, whatever the run's result, checks and drills when theirs have. Gives up waiting for
  // a lock at `next_backup`. Returns at once for a record without care. Throws process::Error
  // when restic cannot be started, not once the service is ending.
  void after_backup(std::size_t index, std::chrono::steady_clock::time_point next_backup,
                    bool snapshot);

 private:
  struct Cared {
    RepoRecord repo;
    RepoKey key;
    std::string name;
    std::optional<RetentionPolicy> retention;
    std::optional<PrunePolicy> prune;
    std::optional<CheckPolicy> check;
    std::optional<DrillPolicy> drill;
    std::atomic<int>* backups_of_url = nullptr;  // running backups of its REPO_URL
  };

  enum class Step { done, failed, gave_up };

  // Runs `once` until it is not refused for a lock (it returns true), the next backup comes,
  // or the service ends; with `beside_backups` false also waits while a backup of the record's
  // REPO_URL runs. `what` names the step in the log ("forget", "prune").
  Step retry(const Cared& cared, const char* what, bool beside_backups,
             std::chrono::steady_clock::time_point next_backup, const std::function<bool()>& once);
  // retry() of one restic call `argv`; `failure` is set when the step failed.
  Step attempt(const Cared& cared, const std::vector<std::string>& argv, bool keep_output,
               const char* what, std::chrono::steady_clock::time_point next_backup,
               std::string& output, CareOutcome& failure);
  void tell(std::size_t index, const Cared& cared, CareOutcome outcome);
  void forgotten(const Cared& cared, const std::string& output);
  void retain(std::size_t index, const Cared& cared, std::chrono::steady_clock::time_point next_backup);
  void check(std::size_t index, const Cared& cared, std::chrono::steady_clock::time_point next_backup);
  void drill(std::size_t index, const Cared& cared, std::chrono::steady_clock::time_point next_backup);
  bool due(const Cared& cared, const char* member, double hours) const;
  std::optional<TimePoint> time_of(const Cared& cared, const char* member) const;
  void remember(const Cared& cared, const std::function<void(nlohmann::ordered_json&)>& change);

  Settings m_settings;
  std::vector<std::unique_ptr<Cared>> m_cared;  // by record index; null: no care
  // The URL of each valid record by index, and the count of running backups per URL; both
  // fixed once built.
  std::vector<std::atomic<int>*> m_url_of;
  std::map<std::string, std::unique_ptr<std::atomic<int>>> m_backups;
};

}  // namespace app
