// app/mail_report.h: the German mail report sent after every backup.
#pragma once

#include <nlohmann/json.hpp>

namespace app {

// Mails the report of one backup. `repo` is the run's repository record, `report` restic's
// summary record, `return_code` restic's exit status (a signal's number negated). Failures
// of the mail exchange are logged and swallowed; a failure while building the text (a
// missing summary member) escapes.
void send_report(const nlohmann::ordered_json& repo, const nlohmann::ordered_json& report,
                 int return_code);

}  // namespace app
