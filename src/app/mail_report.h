// app/mail_report.h: the German mail report sent after every backup.
#pragma once

#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

#include "app/repo_record.h"

namespace app {

// A report that cannot be built throws MailError (app/repo_record.h).

// The mail settings, read once from the configuration by the service loop and handed to
// every backup run; only read afterwards, so runs may share them.
struct MailSettings {
  std::string problem;  // why no report can be sent; empty when the settings are complete
  std::string server;
  int port = 465;
  std::string username;
  std::string password;
  std::string sender;
  std::string destination;
};

// Reads the configuration document's top-level MAIL object (SMTP_SERVER, SMTP_PORT
// (optional, 465), SENDER, DESTINATION, USERNAME, PASSWORD). When MAIL or one of its keys
// is missing or invalid, logs one ERROR naming the keys (never a value); every report then
// logs "Konnte Mail nicht senden" with that reason. Never throws. Called once, at start-up.
MailSettings mail_settings(const nlohmann::ordered_json& config);

// The subject "Backupreport {REPO_NAME}". Throws MailError when `repo` lacks REPO_NAME
// or it is not text.
std::string report_subject(const RepoRecord& repo);

// The eleven-line German report text of restic's summary record `report`. Throws
// MailError naming the member when snapshot_id, files_new, files_changed, dirs_new,
// dirs_changed or total_duration is missing or of the wrong kind.
std::string report_body(const nlohmann::ordered_json& report, int return_code);

// Mails the report of one backup through `mail`. `repo` is the run's repository record, `report` restic's
// summary record, `return_code` restic's exit status (a signal's number negated). Builds
// subject and body first: a failure there (MailError) escapes and nothing is sent. Every
// later failure (settings missing, connection, TLS, login, refusal, time-out) is logged as
// "Konnte Mail nicht senden" with its trace at ERROR through the service's logger, and the
// call returns normally. Called on the backup run's thread; reports of several runs may
// be sent at the same time.
void send_report(const MailSettings& mail, const RepoRecord& repo,
                 const nlohmann::ordered_json& report, int return_code);

// Mails `subject` and `body` (plain text) to the report's recipient through `mail`: the
// one way every mail of the service goes out. Every failure (settings missing, connection,
// TLS, login, refusal, time-out) is logged as "Konnte Mail nicht senden" with its trace at
// ERROR through the service's logger, and the call returns false; nothing else changes.
// Returns true when the server took the mail. Any thread; never throws.
bool send_alert(const MailSettings& mail, const std::string& subject, const std::string& body);

}  // namespace app
