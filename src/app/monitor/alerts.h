// app/monitor/alerts.h: the mails that tell of failed, incomplete and overdue backups, and of a
// configuration with faults (switched on by the configuration's top-level ALERTS object).
#pragma once

#include "app/mail_report.h"
#include "app/run_outcome.h"
#include "app/monitor/health.h"
#include "app/monitor/run_state.h"
#include "scheduler/scheduler.h"
#include "scheduler/timer.h"

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace app {

// Mail subjects.
std::string failure_subject(const std::string& name);     // "Backup fehlgeschlagen: {name}"
std::string recovery_subject(const std::string& name);    // "Backup wieder in Ordnung: {name}"
std::string overdue_subject(const std::string& name);     // "Backup überfällig: {name}"
std::string incomplete_subject(const std::string& name);  // "Backup unvollständig: {name}"
inline const std::string CONFIG_PROBLEM_SUBJECT = "Quillhold: Konfiguration fehlerhaft";

// How long a failure streak or an overdue repository waits before its next reminder.
inline constexpr auto REMINDER_INTERVAL = std::chrono::hours(24);

// Whether the configuration switches the alerts on: a top-level ALERTS object.
bool alerts_enabled(const nlohmann::ordered_json& config);

// The overdue limit of `repo` in hours: its own OVERDUE_AFTER_HOURS, else that of ALERTS,
// else twice its interval plus one hour; nullopt for a record whose job runs only once and
// that names no limit. Values that are not positive numbers are passed over.
std::optional<double> overdue_limit_hours(const RepoRecord& repo,
                                          const nlohmann::ordered_json& config);

// A mail to the report's recipient about an update event (a version rejected before it was
// installed, one taken back), subject and body as given, when `config` switches the alerts on;
// an empty function otherwise. The function never throws: a mail that fails is logged as a
// report's is. It holds its own copy of `mail`.
std::function<void(const std::string& subject, const std::string& body)> update_alert(
    const nlohmann::ordered_json& config, const MailSettings& mail);

// The same for a moment before the service has read its configuration (a start that takes an
// update back): reads "../config.json" itself and mails when it switches the alerts on. A
// configuration that cannot be read is logged at ERROR, and nothing is sent. Never throws.
void alert_from_configuration(const std::string& subject, const std::string& body);

// What start-up finds wrong with `config`, one German sentence each, in the order of the
// file: invalid records (by the test that failed), jobs that run only once, keys that make
// every run of a valid record fail (run_problems), overdue limits that are not positive
// numbers, keys no part of the service reads (names only, never a value), and no valid
// repository at all. Empty when nothing is wrong. `records` are those of `config`.
std::vector<std::string> startup_problems(const nlohmann::ordered_json& config,
                                          const Records& records);

// The body of the start-up mail for `problems`, naming the host.
std::string startup_body(const std::string& host, const std::vector<std::string>& problems);

// The failure, recovery, incomplete and overdue mails of every valid record, with their
// memory in the state file. The overdue alarm is a timer at the earliest due time (the
// last success, or the start of watching, plus the limit) and at each reminder; a
// repository already overdue when the service starts is reported after its first run
// unless that run succeeds. A run the service's own stop ended changes nothing.
//
// Thread contract: run_started/run_ended from the runs' threads, health() from any thread;
// the mails go out on the run's thread or the timer's, without the object's lock held.
class Alerts : public RunListener {
 public:
  // Watches the valid ones of `records`, those of `config`. `mail` must outlive the object. Without `time`,
  // the real clock. `overdue_changed` (when given) is called on the alarm's thread, without
  // the object's lock, once a check of the alarm has found a record newly overdue (before
  // its mail goes out), so that what shows the flags can show it at once; the end of a run
  // that clears a flag reaches the run's listeners as it is. It must not throw.
  Alerts(const nlohmann::ordered_json& config, const Records& records, const MailSettings& mail,
         std::shared_ptr<StateFile> state, std::string host,
         std::shared_ptr<scheduler::TimeSource> time = {},
         std::function<TimePoint()> wall_clock = {}, std::function<void()> overdue_changed = {});
  ~Alerts() override;

  void run_started(std::size_t index, const RepoRecord& repo) override;
  void run_ended(std::size_t index, const RepoRecord& repo, const RunOutcome& outcome) override;

  // The overdue flag and the last success of REPOSITORIES[index]; nullopt for a record
  // that is not watched (invalid).
  std::optional<RecordHealth> health(std::size_t index) const;

 private:
  struct Watched;
  struct Mail {
    std::string subject, body;
  };

  std::vector<Mail> overdue_check(bool& became_overdue);
  void alarm();
  void arm_locked(TimePoint now);
  RepoState state_of(const Watched& watched, TimePoint now) const;
  void send(const std::vector<Mail>& mails) const;

  const MailSettings& m_mail;
  std::shared_ptr<StateFile> m_state;
  std::string m_host;
  std::function<TimePoint()> m_wall;
  std::shared_ptr<scheduler::TimeSource> m_time;
  mutable std::mutex m_lock;
  std::vector<std::unique_ptr<Watched>> m_watched;  // by record index; null: not watched
  std::unique_ptr<scheduler::Timer> m_timer;
  const std::function<void()> m_overdue_changed;
};

}  // namespace app
