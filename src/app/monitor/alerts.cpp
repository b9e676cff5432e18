// app/monitor/alerts.cpp: failure streaks, the overdue alarm and the alert mails' texts.
#include "app/monitor/alerts.h"

#include "app/care_policy.h"
#include "app/config.h"
#include "app/redact.h"
#include "app/settings.h"
#include "logging/logging.h"
#include "text/notation.h"
#include "text/printable.h"

#include <algorithm>
#include <cmath>
#include <ctime>

#include <fmt/chrono.h>
#include <fmt/format.h>

namespace app {
namespace {

using Json = nlohmann::ordered_json;

// The keys some part of the service reads, by object.
constexpr std::string_view TOP_KEYS[] = {"LOG_LEVEL",     "REPOSITORIES", "MAIL",   "ALERTS",
                                         "HEARTBEAT_URL", "STATUS_DIR",   "UPDATES",
                                         "START_DELAY_MAX_MINUTES", "LOW_PRIORITY",
                                         "LOCK_WAIT_MINUTES"};
constexpr std::string_view MAIL_KEYS[] = {"SMTP_SERVER", "SMTP_PORT", "SENDER",
                                          "DESTINATION", "USERNAME",  "PASSWORD"};
constexpr std::string_view ALERTS_KEYS[] = {"OVERDUE_AFTER_HOURS"};
constexpr std::string_view UPDATES_KEYS[] = {"CHANNEL", "ENABLED"};

template <std::size_t N>
bool known(const std::string_view (&keys)[N], const std::string& key) {
  for (auto k : keys)
    if (k == key) return true;
  return false;
}

std::string when(TimePoint at) {
  return fmt::format("{:%Y-%m-%d %H:%M:%S} UTC",
                     fmt::gmtime(std::chrono::system_clock::to_time_t(at)));
}

std::string hours_text(double hours) { return fmt::format("{:g}", hours); }

void unknown_keys(const Json& object, const std::string& where,
                  bool (*is_known)(const std::string&), std::vector<std::string>& out) {
  if (!object.is_object()) return;
  for (const auto& [key, value] : object.items())
    if (!is_known(key))
      out.push_back("Unbekannter Schlüssel " + where + text::printable(key) +
                    " (wird nicht gelesen; vielleicht falsch geschrieben?)");
}

std::string repository_line(const RepoRecord& repo) {
  std::string url;
  try {
    url = redact(repo.url(), repo);
  } catch (const ConfigError&) {
    url = "?";
  }
  return "    Repository: " + text::printable(repo.name()) + " (" + text::printable(url) + ")\n";
}

std::string failure_body(const std::string& host, const RepoRecord& repo, const RunOutcome& outcome,
                         int streak) {
  std::string body = "Ein Backup ist fehlgeschlagen.\n\n";
  body += "    Rechner: " + host + "\n";
  body += repository_line(repo);
  body += "    Fehler: " + text::printable(outcome.failure) + "\n";
  if (outcome.exit_status)
    body += "    Exit-Status von restic: " + std::to_string(*outcome.exit_status) + " (" +
            exit_status_meaning(*outcome.exit_status) + ")\n";
  else
    body += "    Exit-Status von restic: keiner (restic lief nicht)\n";
  body += "    Fehlgeschlagene Läufe in Folge: " + std::to_string(streak) + "\n";
  body += "    Software Version: " + std::string(APP_VERSION) + "\n";
  if (streak > 1)
    body += "\nDiese Erinnerung kommt höchstens einmal am Tag, solange die Läufe fehlschlagen.\n";
  body += "\nLetzte Zeilen der Fehlerausgabe von restic:\n";
  if (outcome.stderr_tail.empty()) body += "    (keine)\n";
  for (const auto& line : outcome.stderr_tail) body += "    " + line + "\n";
  return body;
}

std::string recovery_body(const std::string& host, const RepoRecord& repo, int streak) {
  std::string body = "Das Backup ist wieder gelungen.\n\n";
  body += "    Rechner: " + host + "\n";
  body += repository_line(repo);
  body += "    Fehlgeschlagene Läufe davor: " + std::to_string(streak) + "\n";
  return body;
}

// The missing source paths come first: a share that is not mounted leaves out everything
// under it. The unreadable files are listed when restic said some could not be read.
std::string incomplete_body(const std::string& host, const RepoRecord& repo,
                            const RunOutcome& outcome, int streak) {
  const bool missing = !outcome.missing_paths.empty();
  const bool unreadable = !missing || !outcome.unreadable_files.empty() ||
                          outcome.exit_status.value_or(0) == 3;
  std::string body =
      missing
          ? "Das Backup ist gelungen, aber es fehlen Quellpfade, die gesichert werden sollten.\n\n"
          : "Das Backup ist gelungen, aber restic konnte einige Dateien nicht lesen.\n\n";
  body += "    Rechner: " + host + "\n";
  body += repository_line(repo);
  if (streak > 1) {
    body += "    Unvollständige Läufe in Folge: " + std::to_string(streak) + "\n";
    body += "\nDiese Erinnerung kommt höchstens einmal am Tag, solange die Läufe unvollständig "
            "sind und dasselbe fehlt.\n";
  }
  if (missing) {
    body += "\nFehlende Quellpfade (von restic übersprungen):\n";
    for (const auto& path : outcome.missing_paths) body += "    " + path + "\n";
  }
  if (unreadable) {
    body += "\nNicht gelesene Dateien (höchstens " + std::to_string(UNREADABLE_FILES_LIMIT) +
            "):\n";
    if (outcome.unreadable_files.empty()) body += "    (restic hat keine genannt)\n";
    for (const auto& file : outcome.unreadable_files) body += "    " + file + "\n";
  }
  return body;
}

}  // namespace

std::string failure_subject(const std::string& name) { return "Backup fehlgeschlagen: " + name; }
std::string recovery_subject(const std::string& name) {
  return "Backup wieder in Ordnung: " + name;
}
std::string overdue_subject(const std::string& name) { return "Backup überfällig: " + name; }
std::string incomplete_subject(const std::string& name) { return "Backup unvollständig: " + name; }

bool alerts_enabled(const Json& config) {
  return config.contains("ALERTS") && !config.at("ALERTS").is_null();
}

std::function<void(const std::string&, const std::string&)> update_alert(
    const Json& config, const MailSettings& mail) {
  if (!alerts_enabled(config)) return {};
  return [mail](const std::string& subject, const std::string& body) {
    send_alert(mail, subject, body);
  };
}

void alert_from_configuration(const std::string& subject, const std::string& body) {
  try {
    const Json config = load_config();
    if (alerts_enabled(config)) send_alert(mail_settings(config), subject, body);
  } catch (const std::exception& failure) {
    logging::service().error("Konnte Mail nicht senden: {}", logging::trace(failure));
  }
}

std::vector<std::string> startup_problems(const Json& config, const Records& records) {
  std::vector<std::string> problems;
  unknown_keys(
      config, "", [](const std::string& k) { return known(TOP_KEYS, k); }, problems);
  if (auto problem = lock_wait_setting(config).problem) problems.push_back(*problem);
  if (auto mail = config.find("MAIL"); mail != config.end())
    unknown_keys(
        *mail, "MAIL.", [](const std::string& k) { return known(MAIL_KEYS, k); }, problems);
  if (auto alerts = config.find("ALERTS"); alerts != config.end()) {
    if (!alerts->is_object() && !alerts->is_null())
      problems.push_back("ALERTS ist kein Objekt; es gelten die Voreinstellungen.");
    unknown_keys(
        *alerts, "ALERTS.", [](const std::string& k) { return known(ALERTS_KEYS, k); }, problems);
  }
  if (auto updates = config.find("UPDATES"); updates != config.end())
    unknown_keys(
        *updates, "UPDATES.", [](const std::string& k) { return known(UPDATES_KEYS, k); },
        problems);
  if (auto all = alerts_overdue_hours(config); all && std::isnan(*all))
    problems.push_back(
        "ALERTS.OVERDUE_AFTER_HOURS ist keine positive Zahl von Stunden "
        "(höchstens " +
        hours_text(MAX_OVERDUE_HOURS) +
        "); es gilt "
        "die Voreinstellung (zweimal das Intervall und eine Stunde).");
  std::size_t valid = 0;
  for (const ConfiguredRecord& record : records) {
    const std::size_t i = record.index;
    const RepoRecord& repo = record.repo;
    const Json& document = repo.document();
    const std::string name = document.contains("REPO_NAME")
                                 ? "Repo " + text::printable(repo.name())
                                 : "REPOSITORIES[" + std::to_string(i) + "]";
    if (record.problem) {
      problems.push_back(name + " ist ungültig und wird nicht gesichert: " + *record.problem);
    } else {
      ++valid;
      if (auto once = repo.interval_problem()) problems.push_back(name + ": " + *once);
      for (const auto& problem : run_problems(repo)) problems.push_back(name + ": " + problem);
      for (const auto& problem : care_policies(repo).problems)
        problems.push_back(name + ": " + problem);
    }
    if (auto own = repo.overdue_after_hours(); own && std::isnan(*own))
      problems.push_back(name + ": OVERDUE_AFTER_HOURS " +
                         text::to_notation(document.at("OVERDUE_AFTER_HOURS")) +
                         " ist keine positive Zahl von Stunden (höchstens " +
                         hours_text(MAX_OVERDUE_HOURS) + ").");
    unknown_keys(
        document, "REPOSITORIES[" + std::to_string(i) + "].",
        [](const std::string& k) { return is_record_key(k); }, problems);
  }
  if (valid == 0) problems.push_back("Kein Repository ist gültig: der Dienst macht keine Backups.");
  return problems;
}

std::string startup_body(const std::string& host, const std::vector<std::string>& problems) {
  std::string body = "Beim Start hat Quillhold Fehler in der Konfiguration " +
                     CONFIG_FILE.string() + " gefunden.\n\n";
  body += "    Rechner: " + host + "\n";
  body += "    Software Version: " + std::string(APP_VERSION) + "\n\n";
  for (const auto& problem : problems) body += "  - " + problem + "\n";
  return body;
}

namespace {

// The overdue mail's body: `last` is the last success as shown, the limit the event's.
std::string overdue_body(const std::string& host, const HealthEvent& event,
                         const std::string& last) {
  std::string body = "Ein Backup ist überfällig.\n\n";
  body += "    Rechner: " + host + "\n";
  body += repository_line(event.repo());
  body += "    Letztes erfolgreiches Backup: " + last + "\n";
  body += "    Grenze: " + hours_text(*event.limit_hours) + " Stunden ohne erfolgreiches Backup\n";
  if (event.state.failure_streak > 0)
    body += "    Fehlgeschlagene Läufe seitdem: " + std::to_string(event.state.failure_streak) +
            "\n";
  body += "\nDiese Erinnerung kommt höchstens einmal am Tag, bis ein Backup gelingt.\n";
  return body;
}

}  // namespace

Alerts::Alerts(const MailSettings& mail, std::string host)
    : m_mail(mail), m_host(std::move(host)) {}

void Alerts::health_changed(const HealthEvent& event) {
  const std::string name = RepoRecord(event.record).name();
  if (event.change == HealthChange::run_ended && event.outcome) {
    const RepoRecord repo = event.repo();
    const RunOutcome& outcome = *event.outcome;
    if (event.recovered)
      send_alert(m_mail, recovery_subject(name),
                 recovery_body(m_host, repo, event.failures_before));
    if (event.incomplete_due)
      send_alert(m_mail, incomplete_subject(name),
                 incomplete_body(m_host, repo, outcome, event.state.incomplete_streak));
    if (event.failure_due)
      send_alert(m_mail, failure_subject(name),
                 failure_body(m_host, repo, outcome, event.state.failure_streak));
  } else if (event.change == HealthChange::overdue && event.overdue_due && event.limit_hours) {
    const std::string last =
        event.health.last_success ? when(*event.health.last_success) : "noch keines";
    logging::service().error(
        "Repo {}: Backup überfällig, letztes erfolgreiches Backup: {}, Grenze {} Stunden.",
        text::printable(name), last, hours_text(*event.limit_hours));
    send_alert(m_mail, overdue_subject(name), overdue_body(m_host, event, last));
  }
}

std::string care_failure_subject(const std::string& name) {
  return "Aufr\xc3\xa4umen fehlgeschlagen: " + name;
}
std::string care_overdue_subject(const std::string& name) {
  return "Aufr\xc3\xa4umen \xc3\xbc" "berf\xc3\xa4llig: " + name;
}

CareAlerts::CareAlerts(const MailSettings& mail, std::string host,
                       std::shared_ptr<StateStore> state, std::function<TimePoint()> wall_clock)
    : m_mail(mail),
      m_host(std::move(host)),
      m_state(std::move(state)),
      m_wall(wall_clock ? std::move(wall_clock) : [] { return std::chrono::system_clock::now(); }) {}

std::string check_failure_subject(const std::string& name) {
  return "Pr\xc3\xbc" "fung fehlgeschlagen: " + name;
}
std::string drill_failure_subject(const std::string& name) {
  return "Wiederherstellung fehlgeschlagen: " + name;
}

void CareAlerts::proof_ended(std::size_t index, const RepoRecord& repo,
                             const CareOutcome& outcome) {
  const bool check = outcome.step == CareStep::check;
  const char* member = check ? "check_failure_mail" : "drill_failure_mail";
  if (outcome.result != CareResult::done && outcome.result != CareResult::failed) return;
  const TimePoint now = m_wall();
  bool due = false;
  if (m_state)
    m_state->change([&](nlohmann::ordered_json& document) {
      nlohmann::ordered_json& entry = entry_of(document, state_key(index, repo));
      if (outcome.result == CareResult::done) {
        entry.erase(member);
        return;
      }
      auto last = entry.find(member);
      if (last != entry.end() && last->is_number_integer() &&
          now - from_unix_seconds(last->get<long long>()) < REMINDER_INTERVAL)
        return;
      entry[member] = unix_seconds(now);
      due = true;
    });
  if (!due) return;
  std::string body =
      check ? "restic check hat im Repository Fehler gefunden oder konnte es nicht pr\xc3\xbc"
              "fen.\n\n"
            : "Die Wiederherstellungsprobe ist fehlgeschlagen: Dateien des neuesten Snapshots "
              "lie\xc3\x9f" "en sich nicht so zur\xc3\xbc" "ckholen, wie sie gesichert wurden.\n\n";
  body += "    Rechner: " + m_host + "\n" + repository_line(repo);
  body += "    Fehler: " + text::printable(outcome.failure) + "\n";
  body += "    Software Version: " + std::string(APP_VERSION) + "\n";
  if (!outcome.files.empty()) {
    body += "\nBetroffene Dateien:\n";
    for (const auto& file : outcome.files) body += "    " + text::printable(file) + "\n";
  }
  body += "\nDiese Erinnerung kommt h\xc3\xb6" "chstens einmal am Tag, bis ";
  body += check ? "eine Pr\xc3\xbc" "fung gelingt.\n" : "eine Wiederherstellungsprobe gelingt.\n";
  body += "\nLetzte Zeilen der Fehlerausgabe von restic:\n";
  if (outcome.stderr_tail.empty()) body += "    (keine)\n";
  for (const auto& line : outcome.stderr_tail) body += "    " + line + "\n";
  send_alert(m_mail, check ? check_failure_subject(repo.name()) : drill_failure_subject(repo.name()),
             body);
}

void CareAlerts::care_ended(std::size_t index, const RepoRecord& repo, const CareOutcome& outcome) {
  if (outcome.result == CareResult::known) return;
  if (outcome.step != CareStep::forget) return proof_ended(index, repo, outcome);
  static constexpr const char* FAILURE_MAIL = "care_failure_mail";
  static constexpr const char* OVERDUE_MAIL = "care_overdue_mail";
  const TimePoint now = m_wall();
  bool failure_due = false, overdue_due = false;
  const auto reminder_due = [&](nlohmann::ordered_json& entry, const char* member) {
    auto last = entry.find(member);
    if (last != entry.end() && last->is_number_integer() &&
        now - from_unix_seconds(last->get<long long>()) < REMINDER_INTERVAL)
      return false;
    entry[member] = unix_seconds(now);
    return true;
  };
  const TimePoint since = outcome.last_forget.value_or(outcome.cared_since);
  if (m_state)
    m_state->change([&](nlohmann::ordered_json& document) {
      nlohmann::ordered_json& entry = entry_of(document, state_key(index, repo));
      if (outcome.result == CareResult::done) {
        entry.erase(FAILURE_MAIL);
        entry.erase(OVERDUE_MAIL);
        return;
      }
      if (outcome.result == CareResult::failed) failure_due = reminder_due(entry, FAILURE_MAIL);
      if (now - since >= CARE_OVERDUE_AFTER) overdue_due = reminder_due(entry, OVERDUE_MAIL);
    });
  const std::string name = repo.name();
  const std::string head = "    Rechner: " + m_host + "\n" + repository_line(repo);
  if (failure_due) {
    std::string body = "Das Aufr\xc3\xa4umen des Repositorys nach dem Backup ist fehlgeschlagen; "
                       "das Backup selbst ist gelungen.\n\n" + head;
    body += "    Fehler: " + text::printable(outcome.failure) + "\n";
    body += "    Software Version: " + std::string(APP_VERSION) + "\n";
    body += "\nDiese Erinnerung kommt h\xc3\xb6" "chstens einmal am Tag, bis ein Aufr\xc3\xa4umen "
            "gelingt.\n\nLetzte Zeilen der Fehlerausgabe von restic:\n";
    if (outcome.stderr_tail.empty()) body += "    (keine)\n";
    for (const auto& line : outcome.stderr_tail) body += "    " + line + "\n";
    send_alert(m_mail, care_failure_subject(name), body);
  }
  if (overdue_due) {
    std::string body = "Seit " + when(since) + " ist kein Aufr\xc3\xa4umen (restic forget) dieses "
                       "Repositorys gelungen; es w\xc3\xa4" "chst.\n\n" + head;
    body += std::string("    Zuletzt: ") +
            (outcome.result == CareResult::waited
                 ? "restic wartete bis zum n\xc3\xa4" "chsten Lauf auf die Sperre eines anderen "
                   "Prozesses"
                 : "fehlgeschlagen: " + text::printable(outcome.failure)) +
            "\n";
    body += "\nDiese Erinnerung kommt h\xc3\xb6" "chstens einmal am Tag, bis ein Aufr\xc3\xa4umen "
            "gelingt.\n";
    send_alert(m_mail, care_overdue_subject(name), body);
  }
}

}  // namespace app
