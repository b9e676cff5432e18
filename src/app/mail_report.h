// app/mail_report.h: the German mail report sent after every backup.
#pragma once

#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

namespace app {

// A report that cannot be built (a summary member missing or of the wrong kind), or mail
// settings that are missing when a report is to be sent.
class MailError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Reads the mail settings from the configuration document's top-level MAIL object
// (SMTP_SERVER, SMTP_PORT (optional, 465), SENDER, DESTINATION, USERNAME, PASSWORD) and
// the environment variable SSL_CERT_FILE, and keeps them for every later report. When MAIL
// or one of its keys is missing or invalid, logs one ERROR naming the keys; every report
// then logs "Konnte Mail nicht senden" with that reason. Never throws. Call on the main
// thread before any other thread exists (start-up, right after the log level is applied);
// reports read the settings without a lock.
void configure_mail(const nlohmann::ordered_json& config);

// The subject "Backupreport {REPO_NAME}". Throws MailError when `repo` lacks REPO_NAME
// or it is not text.
std::string report_subject(const nlohmann::ordered_json& repo);

// The eleven-line German report text of restic's summary record `report`. Throws
// MailError naming the member when snapshot_id, files_new, files_changed, dirs_new,
// dirs_changed or total_duration is missing or of the wrong kind.
std::string report_body(const nlohmann::ordered_json& report, int return_code);

// Mails the report of one backup. `repo` is the run's repository record, `report` restic's
// summary record, `return_code` restic's exit status (a signal's number negated). Builds
// subject and body first: a failure there (MailError) escapes and nothing is sent. Every
// later failure (settings missing, connection, TLS, login, refusal, time-out) is logged as
// "Konnte Mail nicht senden" with its trace at ERROR through the service's logger, and the
// call returns normally. Called on the backup run's thread; reports of several runs may
// be sent at the same time.
void send_report(const nlohmann::ordered_json& repo, const nlohmann::ordered_json& report,
                 int return_code);

}  // namespace app
