// app/monitor/alerts.cpp: failure streaks, the overdue alarm and the alert mails' texts.
#include "app/monitor/alerts.h"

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
                                         "HEARTBEAT_URL", "STATUS_DIR",   "UPDATES"};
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

// A limit in hours as a duration; every limit is at most MAX_OVERDUE_HOURS, so the
// conversion cannot overflow.
std::chrono::seconds limit_of(double hours) {
  return std::chrono::seconds(static_cast<long long>(std::min(hours, MAX_OVERDUE_HOURS) * 3600));
}

std::string hours_text(double hours) { return fmt::format("{:g}", hours); }

// ALERTS.OVERDUE_AFTER_HOURS as a limit: nullopt when absent, NaN when not a positive number.
std::optional<double> alerts_hours(const Json& config) {
  auto alerts = config.find("ALERTS");
  if (alerts == config.end() || !alerts->is_object()) return std::nullopt;
  auto value = alerts->find("OVERDUE_AFTER_HOURS");
  if (value == alerts->end()) return std::nullopt;
  return overdue_hours(*value);
}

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

std::vector<std::string> sorted(std::vector<std::string> names) {
  std::sort(names.begin(), names.end());
  return names;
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

std::optional<double> overdue_limit_hours(const RepoRecord& repo, const Json& config) {
  if (auto own = repo.overdue_after_hours(); own && !std::isnan(*own)) return own;
  if (auto all = alerts_hours(config); all && !std::isnan(*all)) return all;
  const double minutes = repo.interval();
  if (!scheduler::repeats(minutes)) return std::nullopt;
  return std::min((2 * minutes + 60) / 60, MAX_OVERDUE_HOURS);
}

std::vector<std::string> startup_problems(const Json& config, const Records& records) {
  std::vector<std::string> problems;
  unknown_keys(
      config, "", [](const std::string& k) { return known(TOP_KEYS, k); }, problems);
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
  if (auto all = alerts_hours(config); all && std::isnan(*all))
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

// One watched record: its key, names and limit, and whether an overdue found at start-up
// waits for the first run.
struct Alerts::Watched {
  Json record;  // a copy: the view below reads it
  RepoKey key;
  std::string name;
  std::optional<double> limit_hours;
  // Already overdue at start-up: reported after the first run unless it succeeds, or at
  // held_until (start-up plus the limit) when that run has not ended by then.
  bool held = false;
  TimePoint held_until{};
  bool overdue = false;
  RepoRecord view() const { return RepoRecord(record); }
};

Alerts::Alerts(const Json& config, const Records& records, const MailSettings& mail,
               std::shared_ptr<StateFile> state, std::string host,
               std::shared_ptr<scheduler::TimeSource> time, std::function<TimePoint()> wall_clock,
               std::function<void()> overdue_changed)
    : m_mail(mail),
      m_state(std::move(state)),
      m_host(std::move(host)),
      m_wall(wall_clock ? std::move(wall_clock) : [] { return std::chrono::system_clock::now(); }),
      m_time(time ? std::move(time) : scheduler::real_time()),
      m_overdue_changed(std::move(overdue_changed)) {
  const TimePoint now = m_wall();
  for (const ConfiguredRecord& record : records) {
    if (m_watched.size() <= record.index) m_watched.resize(record.index + 1);
    if (!record.valid()) continue;
    const RepoRecord& repo = record.repo;
    auto watched = std::make_unique<Watched>();
    watched->record = repo.document();
    watched->name = repo.name();
    std::string url;
    if (watched->record.contains("REPO_URL"))
      url = redact(display(watched->record["REPO_URL"]), repo);
    // Shown as the log shows values: a valid record's FILES_TO_BACKUP may be of another type
    // (its runs then fail), and is still what tells the record apart.
    std::string files;
    if (watched->record.contains("FILES_TO_BACKUP"))
      files = display(watched->record["FILES_TO_BACKUP"]);
    watched->key = {record.index, url, watched->name, files};
    watched->limit_hours = overdue_limit_hours(repo, config);
    m_watched[record.index] = std::move(watched);
  }
  for (auto& watched : m_watched) {
    if (!watched) continue;
    bool unique = true;
    for (const auto& other : m_watched)
      if (other && other != watched && other->key.url == watched->key.url &&
          other->key.name == watched->key.name)
        unique = false;
    m_state->adopt(watched->key, unique, now);
    const RepoState known = state_of(*watched, now);
    if (watched->limit_hours) {
      auto limit = limit_of(*watched->limit_hours);
      // Overdue already: shown so at once, and mailed after the first run.
      watched->held = known.last_success.value_or(known.watched_since) + limit <= now;
      watched->overdue = watched->held;
      watched->held_until = now + limit;
    }
  }
  std::lock_guard<std::mutex> guard(m_lock);
  m_timer = std::make_unique<scheduler::Timer>([this] { alarm(); }, m_time);
  arm_locked(now);
}

Alerts::~Alerts() {
  // Taken out under the lock, which the timer's own thread reads it under, and ended
  // without it, since a check under way needs the lock to finish.
  std::unique_ptr<scheduler::Timer> timer;
  {
    std::lock_guard<std::mutex> guard(m_lock);
    timer = std::move(m_timer);
  }
  timer.reset();
}

void Alerts::run_started(std::size_t, const RepoRecord&) {}

void Alerts::run_ended(std::size_t index, const RepoRecord& repo, const RunOutcome& outcome) {
  if (outcome.result == RunResult::stopped) return;
  std::vector<Mail> mails;
  {
    std::lock_guard<std::mutex> guard(m_lock);
    if (index >= m_watched.size() || !m_watched[index]) return;
    Watched& watched = *m_watched[index];
    watched.held = false;
    const TimePoint now = m_wall();
    RepoState state = state_of(watched, now);
    const std::string& name = watched.name;
    if (made_backup(outcome.result)) {
      if ((state.failure_streak > 0 && state.failure_mail) || state.overdue_mail)
        mails.push_back(
            {recovery_subject(name), recovery_body(m_host, repo, state.failure_streak)});
      if (outcome.result == RunResult::incomplete) {
        // Like a failure streak: a mail when the streak starts or what is left out changes,
        // then one reminder a day.
        ++state.incomplete_streak;
        auto missing = sorted(outcome.missing_paths);
        auto unreadable = sorted(outcome.unreadable_files);
        const bool same = state.incomplete_mail && missing == state.incomplete_missing &&
                          unreadable == state.incomplete_unreadable;
        if (!same || now - *state.incomplete_mail >= REMINDER_INTERVAL) {
          mails.push_back({incomplete_subject(name),
                           incomplete_body(m_host, repo, outcome, state.incomplete_streak)});
          state.incomplete_mail = now;
          state.incomplete_missing = std::move(missing);
          state.incomplete_unreadable = std::move(unreadable);
        }
      } else {
        state.incomplete_streak = 0;
        state.incomplete_mail.reset();
        state.incomplete_missing.clear();
        state.incomplete_unreadable.clear();
      }
      state.last_success = outcome.ended;
      state.failure_streak = 0;
      state.failure_mail.reset();
      state.overdue_mail.reset();
      watched.overdue = false;
    } else {
      ++state.failure_streak;
      if (!state.failure_mail || now - *state.failure_mail >= REMINDER_INTERVAL) {
        mails.push_back(
            {failure_subject(name), failure_body(m_host, repo, outcome, state.failure_streak)});
        state.failure_mail = now;
      }
    }
    m_state->put(watched.key, state);
    arm_locked(now);
  }
  send(mails);
}

std::optional<RecordHealth> Alerts::health(std::size_t index) const {
  std::lock_guard<std::mutex> guard(m_lock);
  if (index >= m_watched.size() || !m_watched[index]) return std::nullopt;
  const Watched& watched = *m_watched[index];
  return RecordHealth{watched.overdue, state_of(watched, m_wall()).last_success};
}

// The alarm's check: the hook hears of a new overdue flag before the mails, which may wait
// for a slow server.
void Alerts::alarm() {
  bool became_overdue = false;
  const std::vector<Mail> mails = overdue_check(became_overdue);
  if (became_overdue && m_overdue_changed) m_overdue_changed();
  send(mails);
}

std::vector<Alerts::Mail> Alerts::overdue_check(bool& became_overdue) {
  std::vector<Mail> mails;
  std::lock_guard<std::mutex> guard(m_lock);
  const TimePoint now = m_wall();
  for (auto& entry : m_watched) {
    if (entry && entry->held && entry->held_until <= now) entry->held = false;
    if (!entry || !entry->limit_hours || entry->held) continue;
    Watched& watched = *entry;
    RepoState state = state_of(watched, now);
    const auto limit = limit_of(*watched.limit_hours);
    if (state.last_success.value_or(state.watched_since) + limit > now) continue;
    if (!watched.overdue) became_overdue = true;
    watched.overdue = true;
    if (state.overdue_mail && now - *state.overdue_mail < REMINDER_INTERVAL) continue;
    const std::string last = state.last_success ? when(*state.last_success) : "noch keines";
    logging::service().error(
        "Repo {}: Backup überfällig, letztes erfolgreiches Backup: {}, Grenze {} Stunden.",
        text::printable(watched.name), last, hours_text(*watched.limit_hours));
    std::string body = "Ein Backup ist überfällig.\n\n";
    body += "    Rechner: " + m_host + "\n";
    body += repository_line(watched.view());
    body += "    Letztes erfolgreiches Backup: " + last + "\n";
    body +=
        "    Grenze: " + hours_text(*watched.limit_hours) + " Stunden ohne erfolgreiches Backup\n";
    if (state.failure_streak > 0)
      body += "    Fehlgeschlagene Läufe seitdem: " + std::to_string(state.failure_streak) + "\n";
    body += "\nDiese Erinnerung kommt höchstens einmal am Tag, bis ein Backup gelingt.\n";
    mails.push_back({overdue_subject(watched.name), body});
    state.overdue_mail = now;
    m_state->put(watched.key, state);
  }
  arm_locked(now);
  return mails;
}

// With the lock held: the remembered state of `watched`, a time after `now` counted as `now`
// (a clock that was wrong when it was written would silence the alarm and the reminders).
RepoState Alerts::state_of(const Watched& watched, TimePoint now) const {
  RepoState state = m_state->get(watched.key, now);
  bool changed = false;
  const auto at_most_now = [&](std::optional<TimePoint>& at, const char* what) {
    if (!at || *at <= now) return;
    logging::service().debug("Repo {}: {} {} liegt in der Zukunft und gilt als jetzt.",
                             text::printable(watched.name), what, when(*at));
    at = now;
    changed = true;
  };
  std::optional<TimePoint> since = state.watched_since;
  at_most_now(since, "watched_since");
  state.watched_since = *since;
  at_most_now(state.last_success, "last_success");
  at_most_now(state.failure_mail, "failure_mail");
  at_most_now(state.overdue_mail, "overdue_mail");
  at_most_now(state.incomplete_mail, "incomplete_mail");
  if (changed) m_state->put(watched.key, state);
  return state;
}

// With the lock held: the timer at the earliest time something may become due.
void Alerts::arm_locked(TimePoint now) {
  auto next = TimePoint::max();
  for (const auto& entry : m_watched) {
    if (!entry || !entry->limit_hours) continue;
    if (entry->held) {
      next = std::min(next, entry->held_until);
      continue;
    }
    const RepoState state = state_of(*entry, now);
    const auto limit = limit_of(*entry->limit_hours);
    auto due = state.last_success.value_or(state.watched_since) + limit;
    if (due <= now) due = state.overdue_mail ? *state.overdue_mail + REMINDER_INTERVAL : now;
    next = std::min(next, due);
  }
  if (!m_timer) return;
  if (next == TimePoint::max()) {
    m_timer->set_at(scheduler::Clock::time_point::max());
    return;
  }
  const auto from_now = std::max(next - now, TimePoint::duration::zero());
  m_timer->set_at(m_time->now() + std::chrono::duration_cast<scheduler::Clock::duration>(from_now));
}

void Alerts::send(const std::vector<Mail>& mails) const {
  for (const auto& mail : mails) send_alert(m_mail, mail.subject, mail.body);
}

}  // namespace app
