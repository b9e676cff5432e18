// app/mail_report.h: the German mail report sent after every backup.
#pragma once

#include <nlohmann/json.hpp>

namespace app {

// Reads the mail settings from the configuration document (its top-level MAIL object).
// Called once by start-up, right after the log level is applied and before any other thread
// exists. Not built yet: does nothing.
void configure_mail(const nlohmann::ordered_json& config);

// Mails the report of one backup. `repo` is the run's repository record, `report` restic's
// summary record, `return_code` restic's exit status (a signal's number negated). Failures
// of the mail exchange are logged and swallowed; a failure while building the text (a
// missing summary member) escapes.
void send_report(const nlohmann::ordered_json& repo, const nlohmann::ordered_json& report,
                 int return_code);

}  // namespace app
