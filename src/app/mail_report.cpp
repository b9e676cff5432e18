// app/mail_report.cpp: the report text, the mail settings and send_report.
#include "app/mail_report.h"

#include "app/settings.h"
#include "logging/logging.h"
#include "smtp/smtp.h"

#include <cmath>
#include <exception>
#include <string>
#include <vector>

namespace app {
namespace {

using Json = nlohmann::ordered_json;

// The separator depends on the text so far being empty, so the names themselves must not be empty;
// the callers' names start with "MAIL.". Two names give "MAIL.SENDER, MAIL.USERNAME", and no names
// give an empty text.
std::string join(const std::vector<std::string>& names) {
  std::string text;
  for (const auto& name : names) text += (text.empty() ? "" : ", ") + name;
  return text;
}

// Reads MAIL into `out`; returns what is wrong with it, empty when nothing is.
std::string read_mail_settings(const Json& config, MailSettings& out) {
  // Paired by index with `targets` below: a key added or moved here needs the same change there,
  // or a value lands in the wrong field.
  static const char* const TEXT_KEYS[] = {"SMTP_SERVER", "SENDER", "DESTINATION", "USERNAME",
                                          "PASSWORD"};
  auto found = config.find("MAIL");  // no object: end(), as for an absent key
  if (found == config.end()) {
    return "MAIL fehlt in der Konfiguration (nötig sind SMTP_SERVER, SENDER, DESTINATION, "
           "USERNAME, PASSWORD)";
  }
  const Json& mail = *found;
  // Without this test a MAIL that is text or a number would report all five keys as missing, since
  // find() on a non-object gives end().
  if (!mail.is_object()) return "MAIL ist kein Objekt";
  std::vector<std::string> missing, invalid;
  std::string* targets[] = {&out.server, &out.sender, &out.destination, &out.username,
                            &out.password};
  for (std::size_t i = 0; i < std::size(TEXT_KEYS); ++i) {
    auto it = mail.find(TEXT_KEYS[i]);
    // Null counts as missing, while empty text counts as invalid. The loop goes on after a bad key
    // so that one message names them all; good values are stored even then, so `problem` alone
    // tells whether `out` is usable.
    if (it == mail.end() || it->is_null()) {
      missing.push_back(std::string("MAIL.") + TEXT_KEYS[i]);
    } else if (!it->is_string() || it->get_ref<const std::string&>().empty()) {
      invalid.push_back(std::string("MAIL.") + TEXT_KEYS[i] + " (kein nicht-leerer Text)");
    } else {
      *targets[i] = it->get<std::string>();
    }
  }
  // An absent port keeps the default of MailSettings. A null port is not absent here: it fails the
  // integer test and is reported as invalid.
  if (auto it = mail.find("SMTP_PORT"); it != mail.end()) {
    // The range is tested on a long long, before the narrowing to int: 4294967761 would otherwise
    // wrap to 465 on the usual 32-bit int and pass. 465.0 and "465" are refused because they are
    // not integers.
    if (it->is_number_integer() && it->get<long long>() >= 1 && it->get<long long>() <= 65535) {
      out.port = it->get<int>();
    } else {
      invalid.push_back("MAIL.SMTP_PORT (keine Portnummer von 1 bis 65535)");
    }
  }
  std::string problem;
  // With one key missing and a bad port the text reads "es fehlt MAIL.SENDER; ungültig:
  // MAIL.SMTP_PORT (...)"; the second label adds "; " only when the first part exists.
  if (!missing.empty()) problem = (missing.size() == 1 ? "es fehlt " : "es fehlen ") + join(missing);
  if (!invalid.empty()) problem += (problem.empty() ? "ungültig: " : "; ungültig: ") + join(invalid);
  return problem;
}

// The member `key`, which the report needs: a MailError when it is absent.
const Json& required(const Json& record, const char* key, const char* record_name) {
  auto found = record.find(key);  // no object: end(), as for an absent key
  if (found == record.end()) throw MailError(std::string(record_name) + " hat kein Feld " + key);
  return *found;
}

std::string text_member(const Json& record, const char* key, const char* record_name) {
  const Json& value = required(record, key, record_name);
  if (!value.is_string()) {
    throw MailError(std::string(record_name) + ": das Feld " + key + " ist kein Text: " +
                    value.dump());
  }
  return value.get<std::string>();
}

// dump() prints the integer's own digits, so no count is narrowed on the way. 12.0 and "12" are
// refused, as is null.
std::string count_member(const Json& report, const char* key) {
  const Json& value = required(report, key, "Zusammenfassung");
  if (!value.is_number_integer()) {
    throw MailError(std::string("Zusammenfassung: das Feld ") + key + " ist keine ganze Zahl: " +
                    value.dump());
  }
  return value.dump();
}

// total_duration in whole seconds, truncated toward zero: 12.9 gives 12.
std::string seconds_member(const Json& report) {
  const Json& value = required(report, "total_duration", "Zusammenfassung");
  if (!value.is_number()) {
    throw MailError("Zusammenfassung: das Feld total_duration ist keine Zahl: " + value.dump());
  }
  double seconds = std::trunc(value.get<double>());
  // Written as a negation so that NaN, for which every comparison is false, is refused too. The
  // bound lies below the largest long long (about 9.22e18), which keeps the cast below defined.
  if (!(std::fabs(seconds) < 1e18)) {
    throw MailError("Zusammenfassung: das Feld total_duration liegt außerhalb des Bereichs: " +
                    value.dump());
  }
  return std::to_string(static_cast<long long>(seconds));
}

}  // namespace

MailSettings mail_settings(const nlohmann::ordered_json& config) {
  MailSettings settings;
  // The reason is kept instead of thrown, so start-up goes on; send_report turns it into a
  // MailError for each report.
  if (std::string problem = read_mail_settings(config, settings); !problem.empty()) {
    settings.problem = "Mail-Einstellungen der Konfiguration: " + problem;
    logging::service().error("Mail-Einstellungen unvollständig, Berichte werden nicht gesendet: {}",
                             problem);
  }
  return settings;
}

std::string report_subject(const RepoRecord& repo) {
  return "Backupreport " + repo.report_name();
}

// Members are read in the order of the lines, so when several are bad the exception names the
// first one. A run ended by signal 15 shows "Returncode: -15".
std::string report_body(const nlohmann::ordered_json& report, int return_code) {
  std::string body;
  body += "    Software Version: " + std::string(APP_VERSION) + "\n";
  body += "    Snapshot ID: " + text_member(report, "snapshot_id", "Zusammenfassung") + "\n";
  body += "\n";
  body += "    Returncode: " + std::to_string(return_code) + "\n";
  body += "\n";
  body += "    Dateien hinzugefüt: " + count_member(report, "files_new") + "\n";
  body += "    Dateien verändert: " + count_member(report, "files_changed") + "\n";
  body += "    Neue Verzeichnisse: " + count_member(report, "dirs_new") + "\n";
  // The label speaks of changed directories, so the count is restic's dirs_changed.
  body += "    Veränderte Verzeichnisse: " + count_member(report, "dirs_changed") + "\n";
  body += "    Backupdauer: " + seconds_member(report) + " s\n";
  // The eleventh line: four blanks with no line feed after them.
  body += "    ";
  return body;
}

void send_report(const MailSettings& mail, const RepoRecord& repo,
                 const nlohmann::ordered_json& report, int return_code) {
  // Built before the catch: a summary that cannot be reported ends the backup run.
  const std::string subject = report_subject(repo);
  const std::string body = report_body(report, return_code);
  try {
    if (!mail.problem.empty()) throw MailError(mail.problem);
    smtp::Settings transport;
    transport.server = mail.server;
    transport.port = mail.port;
    transport.username = mail.username;
    transport.password = mail.password;
    std::string message = smtp::build_message({subject, mail.sender, mail.destination, body});
    smtp::send(transport, mail.sender, mail.destination, message);
  } catch (const std::exception&) {
    logging::error_with_trace(logging::service(), "Konnte Mail nicht senden",
                              std::current_exception());
  }
}

}  // namespace app
