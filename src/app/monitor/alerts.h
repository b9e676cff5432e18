// app/monitor/alerts.h: the mails that tell of failed, incomplete and overdue backups, and of a
// configuration with faults (switched on by the configuration's top-level ALERTS object).
#pragma once

#include "app/mail_report.h"
#include "app/run_outcome.h"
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
// every run of a valid record fail (run_problems), a RETENTION, PRUNE or LOCK_WAIT_MINUTES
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

}  // namespace app
