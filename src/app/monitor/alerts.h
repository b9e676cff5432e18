// app/monitor/alerts.h: the mails that tell of failed, incomplete and overdue backups, and of a
// configuration with faults (switched on by the configuration's top-level ALERTS object).
#pragma once

#include "app/mail_report.h"
#include "app/run_outcome.h"
#include "app/state_store.h"
#include "app/time_point.h"
#include "app/monitor/health.h"

#include <cstddef>
#include <functional>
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
std::string care_failure_subject(const std::string& name);  // "Aufräumen fehlgeschlagen: {name}"
std::string care_overdue_subject(const std::string& name);  // "Aufräumen überfällig: {name}"
std::string check_failure_subject(const std::string& name);  // "Prüfung fehlgeschlagen: {name}"
// "Wiederherstellung fehlgeschlagen: {name}"
std::string drill_failure_subject(const std::string& name);

// How long no forget of a record may succeed (lock waits included) before its care is overdue.
inline constexpr auto CARE_OVERDUE_AFTER = std::chrono::hours(24 * 7);
inline const std::string CONFIG_PROBLEM_SUBJECT = "Quillhold: Konfiguration fehlerhaft";

// Whether the configuration switches the alerts on: a top-level ALERTS object.
bool alerts_enabled(const nlohmann::ordered_json& config);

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
// every run of a valid record fail (run_problems), a RETENTION, PRUNE, CHECK, RESTORE_DRILL or
// LOCK_WAIT_MINUTES
// that is refused (care_policies, lock_wait_setting), overdue limits that are not positive
// numbers, keys no part of the service reads (names only, never a value), and no valid
// repository at all. Empty when nothing is wrong. `records` are those of `config`.
std::vector<std::string> startup_problems(const nlohmann::ordered_json& config,
                                          const Records& records);

// The body of the start-up mail for `problems`, naming the host.
std::string startup_body(const std::string& host, const std::vector<std::string>& problems);

// The failure, recovery, incomplete and overdue mails of the records, as their health's owner
// decides they are due; the overdue one also logged at ERROR. The mails go out on the thread
// that tells of the change (a run's or the alarm's). Keeps nothing of its own but the mail
// settings and the host's name.
class Alerts : public HealthSubscriber {
 public:
  // `mail` must outlive the object.
  Alerts(const MailSettings& mail, std::string host);

  void health_changed(const HealthEvent& event) override;

 private:
  const MailSettings& m_mail;
  const std::string m_host;
};

// The mails of the repository care: "Aufräumen fehlgeschlagen: {name}" when a streak of failed
// care (forget or prune failing for another reason than a lock) begins, and once a day while
// it lasts; "Aufräumen überfällig: {name}" when no forget has succeeded for CARE_OVERDUE_AFTER
// (lock waits included), again once a day. A care that goes through ends both. When each was
// last mailed lives in the record's entry of the state store ("care_failure_mail",
// "care_overdue_mail"), so that a restart sends no mail again early. A check that fails mails
// "Prüfung fehlgeschlagen: {name}" and a restore drill that fails "Wiederherstellung
// fehlgeschlagen: {name}" on the same rule (the first of a streak, then once a day; one that
// passes ends the streak; a drill with nothing to compare and lock waits change nothing),
// kept as "check_failure_mail" and "drill_failure_mail". The mails go out on the job's thread,
// without the store's lock.
class CareAlerts : public CareListener {
 public:
  // `mail` must outlive the object; without `wall_clock`, the system's.
  CareAlerts(const MailSettings& mail, std::string host, std::shared_ptr<StateStore> state,
             std::function<TimePoint()> wall_clock = {});

  void care_ended(std::size_t index, const RepoRecord& repo, const CareOutcome& outcome) override;

 private:
  const MailSettings& m_mail;
  const std::string m_host;
  std::shared_ptr<StateStore> m_state;
  std::function<TimePoint()> m_wall;

  void proof_ended(std::size_t index, const RepoRecord& repo, const CareOutcome& outcome);
};

}  // namespace app
