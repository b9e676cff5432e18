// app/mail_report.cpp: the report text, the mail settings and send_report.
#include "app/mail_report.h"

#include "app/settings.h"
#include "logging/logging.h"
#include "smtp/smtp.h"

#include <cmath>
#include <cstdlib>
#include <exception>
#include <string>
#include <vector>

namespace app {
namespace {

using Json = nlohmann::ordered_json;

// The mail settings, written once by configure_mail before any other thread exists and
// only read afterwards.
struct MailSettings {
  bool ready = false;
  std::string problem = "the mail settings were never loaded";
  smtp::Settings transport;
  std::string sender;
  std::string destination;
};

MailSettings& mail_settings() {
  static MailSettings settings;
  return settings;
}

std::string join(const std::vector<std::string>& names) {
  std::string text;
  for (const auto& name : names) text += (text.empty() ? "" : ", ") + name;
  return text;
}

// Reads MAIL into `out`; returns what is wrong with it, empty when nothing is.
std::string read_mail_settings(const Json& config, MailSettings& out) {
  static const char* const TEXT_KEYS[] = {"SMTP_SERVER", "SENDER", "DESTINATION", "USERNAME",
                                          "PASSWORD"};
  if (!config.is_object() || !config.contains("MAIL")) {
    return "MAIL is missing (it needs SMTP_SERVER, SENDER, DESTINATION, USERNAME, PASSWORD)";
  }
  const Json& mail = config["MAIL"];
  if (!mail.is_object()) return "MAIL is not an object";
  std::vector<std::string> missing, invalid;
  std::string* targets[] = {&out.transport.server, &out.sender, &out.destination,
                            &out.transport.username, &out.transport.password};
  for (std::size_t i = 0; i < std::size(TEXT_KEYS); ++i) {
    auto it = mail.find(TEXT_KEYS[i]);
    if (it == mail.end() || it->is_null()) {
      missing.push_back(std::string("MAIL.") + TEXT_KEYS[i]);
    } else if (!it->is_string() || it->get_ref<const std::string&>().empty()) {
      invalid.push_back(std::string("MAIL.") + TEXT_KEYS[i] + " (not a non-empty text)");
    } else {
      *targets[i] = it->get<std::string>();
    }
  }
  if (auto it = mail.find("SMTP_PORT"); it != mail.end()) {
    if (it->is_number_integer() && it->get<long long>() >= 1 && it->get<long long>() <= 65535) {
      out.transport.port = it->get<int>();
    } else {
      invalid.push_back("MAIL.SMTP_PORT (not a port number from 1 to 65535)");
    }
  }
  std::string problem;
  if (!missing.empty()) problem = "missing " + join(missing);
  if (!invalid.empty()) problem += (problem.empty() ? "invalid " : "; invalid ") + join(invalid);
  return problem;
}

const Json& member(const Json& record, const char* key, const char* record_name) {
  auto it = record.is_object() ? record.find(key) : record.end();
  if (!record.is_object() || it == record.end()) {
    throw MailError(std::string(record_name) + " has no member " + key);
  }
  return *it;
}

std::string text_member(const Json& record, const char* key, const char* record_name) {
  const Json& value = member(record, key, record_name);
  if (!value.is_string()) {
    throw MailError(std::string(record_name) + " member " + key + " is not text: " +
                    value.dump());
  }
  return value.get<std::string>();
}

std::string count_member(const Json& report, const char* key) {
  const Json& value = member(report, key, "summary");
  if (!value.is_number_integer()) {
    throw MailError(std::string("summary member ") + key + " is not a whole number: " +
                    value.dump());
  }
  return value.dump();
}

// total_duration in whole seconds, truncated toward zero: 12.9 gives 12.
std::string seconds_member(const Json& report) {
  const Json& value = member(report, "total_duration", "summary");
  if (!value.is_number()) {
    throw MailError("summary member total_duration is not a number: " + value.dump());
  }
  double seconds = std::trunc(value.get<double>());
  if (!(std::fabs(seconds) < 1e18)) {
    throw MailError("summary member total_duration is out of range: " + value.dump());
  }
  return std::to_string(static_cast<long long>(seconds));
}

}  // namespace

void configure_mail(const nlohmann::ordered_json& config) {
  MailSettings settings;
  std::string problem = read_mail_settings(config, settings);
  if (problem.empty()) {
    settings.ready = true;
    settings.problem.clear();
  } else {
    settings.problem = "mail settings in the configuration: " + problem;
    logging::service().error("Mail-Einstellungen unvollständig, Berichte werden nicht gesendet: {}",
                             problem);
  }
  mail_settings() = std::move(settings);
}

std::string report_subject(const nlohmann::ordered_json& repo) {
  return "Backupreport " + text_member(repo, "REPO_NAME", "repository record");
}

std::string report_body(const nlohmann::ordered_json& report, int return_code) {
  std::string body;
  body += "    Software Version: " + std::string(APP_VERSION) + "\n";
  body += "    Snapshot ID: " + text_member(report, "snapshot_id", "summary") + "\n";
  body += "\n";
  body += "    Returncode: " + std::to_string(return_code) + "\n";
  body += "\n";
  body += "    Dateien hinzugefüt: " + count_member(report, "files_new") + "\n";
  body += "    Dateien verändert: " + count_member(report, "files_changed") + "\n";
  body += "    Neue Verzeichnisse: " + count_member(report, "dirs_new") + "\n";
  // The label speaks of changed directories, so the count is restic's dirs_changed.
  body += "    Veränderte Verzeichnisse: " + count_member(report, "dirs_changed") + "\n";
  body += "    Backupdauer: " + seconds_member(report) + " s\n";
  body += "    ";
  return body;
}

void send_report(const nlohmann::ordered_json& repo, const nlohmann::ordered_json& report,
                 int return_code) {
  // Built before the catch: a summary that cannot be reported ends the backup run.
  const std::string subject = report_subject(repo);
  const std::string body = report_body(report, return_code);
  try {
    const MailSettings& mail = mail_settings();
    if (!mail.ready) throw MailError(mail.problem);
    std::string message = smtp::build_message({subject, mail.sender, body});
    smtp::send(mail.transport, mail.sender, mail.destination, message);
  } catch (const std::exception&) {
    logging::error_with_trace(logging::service(), "Konnte Mail nicht senden",
                              std::current_exception());
  }
}

}  // namespace app
