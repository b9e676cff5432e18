// app/monitor/health.h: the one owner of each record's health: its memory (the state file),
// the overdue alarm, and the news of every change, told to the parts that watch it (the
// alert mails, the heartbeats, the status files).
#pragma once

#include "app/config.h"
#include "app/repo_record.h"
#include "app/run_outcome.h"
#include "app/time_point.h"
#include "app/monitor/run_state.h"
#include "scheduler/scheduler.h"
#include "scheduler/timer.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace app {

// How long a failure streak or an overdue repository waits before its next reminder.
inline constexpr auto REMINDER_INTERVAL = std::chrono::hours(24);

struct RecordHealth {
  bool overdue = false;                   // no backup made for longer than the record's limit
  std::optional<TimePoint> last_success;  // the end of the last backup made
};

// ALERTS.OVERDUE_AFTER_HOURS as a limit: nullopt when absent, NaN when not a positive number.
std::optional<double> alerts_overdue_hours(const nlohmann::ordered_json& config);

// The overdue limit of `repo` in hours: its own OVERDUE_AFTER_HOURS, else that of ALERTS,
// else twice its interval plus one hour; nullopt for a record whose job runs only once and
// that names no limit. Values that are not positive numbers are passed over.
std::optional<double> overdue_limit_hours(const RepoRecord& repo,
                                          const nlohmann::ordered_json& config);

// What happened to a record, as its owner tells it.
enum class HealthChange {
  known,        // what is known of it now: once per record to each subscriber, when it subscribes
  run_started,  // a run of it starts
  run_ended,    // a run of it has ended (the service's own stop included)
  overdue,      // the alarm found it overdue: newly, or with a reminder due
};

// A copy of the facts of one change, for the subscribers.
struct HealthEvent {
  HealthChange change = HealthChange::known;
  std::size_t index = 0;           // the position in REPOSITORIES
  nlohmann::ordered_json record;   // the record's own object
  std::optional<RunOutcome> outcome;  // run_ended: how the run ended
  RecordHealth health;             // after the change
  RepoState state;                 // the remembered state after the change
  std::optional<double> limit_hours;  // the overdue limit; nullopt: not watched for it
  // Which order the owner decided its changes in: a larger one is the later health, whichever
  // subscriber hears of it first.
  std::uint64_t sequence = 0;

  // What the owner decided (run_ended and overdue); each false when nothing is due.
  bool failure_due = false;     // a failure streak begun, or its daily reminder due
  bool recovered = false;       // a backup made after a mailed failure streak or overdue mail
  int failures_before = 0;      // with recovered: the failed runs before it
  bool incomplete_due = false;  // an incomplete streak begun or changed, or its reminder due
  bool became_overdue = false;  // overdue: the flag was not set before
  bool overdue_due = false;     // overdue: its mail (first or reminder) is due

  RepoRecord repo() const { return RepoRecord(record); }
};

// One who hears of the changes of the records' health. Called without the owner's lock held,
// on the thread of the run or of the alarm; several threads may call at once. Must not throw
// and must not call back into the owner.
class HealthSubscriber {
 public:
  virtual ~HealthSubscriber() = default;
  virtual void health_changed(const HealthEvent& event) = 0;
};

// The owner of the health of every valid record: the runs' listener, which decides what each
// run meant (a failure streak begun or a reminder due, a recovery, an incomplete backup), the
// overdue alarm (a timer at the earliest due time: the last success, or the start of watching,
// plus the limit, and at each reminder), and their memory in the state file. A repository
// already overdue when the service starts is shown so at once, and its mail is due after its
// first run unless that run succeeds. A run the service's own stop ended changes nothing.
//
// Without a state file the health is kept in memory only and no record is watched for being
// overdue: no file is read or written and there is no alarm.
//
// Each change is decided and remembered under the owner's one lock; its subscribers hear of
// it afterwards, without the lock, each from a copy of the facts.
//
// Thread contract: run_started/run_ended from the runs' threads, health() and subscribe() from
// any thread.
class Health : public RunListener {
 public:
  // Watches the valid ones of `records`, those of `config`, and tells `subscribers`. Without
  // `time`, the real clock; without `wall_clock`, the system's.
  Health(const nlohmann::ordered_json& config, const Records& records,
         std::vector<std::shared_ptr<HealthSubscriber>> subscribers,
         std::shared_ptr<StateFile> state = {}, std::shared_ptr<scheduler::TimeSource> time = {},
         std::function<TimePoint()> wall_clock = {});
  ~Health() override;

  // Adds a subscriber, which hears at once what is known of every watched record.
  void subscribe(std::shared_ptr<HealthSubscriber> subscriber);

  void run_started(std::size_t index, const RepoRecord& repo) override;
  void run_ended(std::size_t index, const RepoRecord& repo, const RunOutcome& outcome) override;

  // The overdue flag and the last success of REPOSITORIES[index]; nullopt for a record
  // that is not watched (invalid).
  std::optional<RecordHealth> health(std::size_t index) const;

 private:
  struct Watched;
  using Subscribers = std::vector<std::shared_ptr<HealthSubscriber>>;

  void alarm();
  void arm_locked(TimePoint now);
  RepoState state_of(const Watched& watched, TimePoint now) const;
  HealthEvent event_locked(HealthChange change, std::size_t index, const Watched& watched,
                           const RepoState& state);
  void tell(const Subscribers& subscribers, const std::vector<HealthEvent>& events) const;

  const bool m_watch_overdue;  // with a state file only
  std::shared_ptr<StateFile> m_state;
  std::function<TimePoint()> m_wall;
  std::shared_ptr<scheduler::TimeSource> m_time;
  mutable std::mutex m_lock;  // the monitoring's one lock: guards everything below
  Subscribers m_subscribers;
  std::vector<std::unique_ptr<Watched>> m_watched;  // by record index; null: not watched
  std::uint64_t m_sequence = 0;
  std::unique_ptr<scheduler::Timer> m_timer;  // with a state file only
};

}  // namespace app
