// app/mail_report.cpp: the mail report (not built yet: sends nothing).
#include "app/mail_report.h"

namespace app {

void configure_mail(const nlohmann::ordered_json&) {}

void send_report(const nlohmann::ordered_json&, const nlohmann::ordered_json&, int) {}

}  // namespace app
