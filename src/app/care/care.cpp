// app/care/care.cpp: forget and prune after a backup, each when its interval has passed, and
// the waits for another process's lock.
#include "app/care/care.h"

#include "app/backup_run.h"
#include "app/care/care_restic.h"
#include "logging/logging.h"
#include "process/process.h"

#include <cmath>
#include <stdexcept>

namespace app {
namespace {

using Json = nlohmann::ordered_json;

// The members of the care in a record's entry of the state file.
constexpr const char* LAST_FORGET = "last_forget";  // when the last forget succeeded
constexpr const char* LAST_PRUNE = "last_prune";    // when the last prune succeeded
constexpr const char* SNAPSHOTS_KEPT = "snapshots_kept";  // this host's, after that forget
constexpr const char* SNAPSHOTS_REMOVED = "snapshots_removed_total";
constexpr const char* CARE_FAILURES = "care_failures";  // failed forgets and prunes since a success
constexpr const char* LOCK_WAITS = "care_lock_waits";   // refusals for a lock since the last call done
constexpr const char* CARED_SINCE = "cared_since";      // the first forget that was due

std::chrono::seconds interval_of(double hours) {
  return std::chrono::seconds(static_cast<long long>(std::llround(hours * 3600)));
}

std::string joined(const std::vector<std::string>& lines) {
  std::string text;
  for (const auto& line : lines) text += (text.empty() ? "" : " | ") + line;
  return text.empty() ? "restic schrieb nichts auf die Standardfehlerausgabe" : text;
}

}  // namespace

Care::Care(const Records& records, Settings settings) : m_settings(std::move(settings)) {
  if (!m_settings.wall_clock) m_settings.wall_clock = [] { return std::chrono::system_clock::now(); };
  for (const ConfiguredRecord& record : records) {
    if (m_cared.size() <= record.index) {
      m_cared.resize(record.index + 1);
      m_url_of.resize(record.index + 1, nullptr);
    }
    if (!record.valid()) continue;
    const Json& document = record.repo.document();
    auto url = document.find("REPO_URL");
    if (url == document.end() || !url->is_string()) continue;  // its runs fail: nothing to care for
    auto& count = m_backups[url->get<std::string>()];
    if (!count) count = std::make_unique<std::atomic<int>>(0);
    m_url_of[record.index] = count.get();
    CarePolicies policies = care_policies(record.repo);
    if (!policies.retention) continue;
    m_cared[record.index] = std::make_unique<Cared>(Cared{record.repo,
                                                          state_key(record.index, record.repo),
                                                          record.repo.name(),
                                                          std::move(*policies.retention),
                                                          std::move(policies.prune),
                                                          count.get()});
  }
}

bool Care::wanted(const Records& records) {
  for (const ConfiguredRecord& record : records)
    if (record.valid() && care_policies(record.repo).retention) return true;
  return false;
}

void Care::run_started(std::size_t index, const RepoRecord&) {
  if (index < m_url_of.size() && m_url_of[index]) ++*m_url_of[index];
}

void Care::run_ended(std::size_t index, const RepoRecord&, const RunOutcome&) {
  if (index < m_url_of.size() && m_url_of[index]) --*m_url_of[index];
}

std::optional<TimePoint> Care::time_of(const Cared& cared, const char* member) const {
  if (!m_settings.state) return std::nullopt;
  Json document = m_settings.state->document();
  const Json* entry = find_entry(document, cared.key);
  if (!entry) return std::nullopt;
  auto value = entry->find(member);
  if (value == entry->end() || !value->is_number_integer()) return std::nullopt;
  return from_unix_seconds(value->get<long long>());
}

void Care::remember(const Cared& cared, const std::function<void(Json&)>& change) {
  if (!m_settings.state) return;
  m_settings.state->change([&](Json& document) { change(entry_of(document, cared.key)); });
}

Care::Step Care::attempt(const Cared& cared, const std::vector<std::string>& argv,
                         bool keep_output, const char* what,
                         std::chrono::steady_clock::time_point next_backup, std::string& output,
                         CareOutcome& failure) {
  for (int attempt = 0;; ++attempt) {
    // A backup of this repository by another record: restic's lock would refuse it or, worse,
    // the backup; so it is waited for as for a lock.
    const bool own_backup = cared.backups_of_url && *cared.backups_of_url > 0;
    std::optional<CareCall> call;
    if (!own_backup) call = call_restic(cared.repo, argv, keep_output);
    if (call && !call->lock_refused()) {
      remember(cared, [](Json& entry) { entry[LOCK_WAITS] = 0; });
      if (call->status != 0 && m_settings.ending && m_settings.ending()) return Step::gave_up;
      if (call->status != 0) {
        logging::service().error("Repo {}: restic {} fehlgeschlagen (Status {}, {}): {}", cared.name,
                                 what, call->status, exit_status_meaning(call->status),
                                 joined(call->lines));
        failure.result = CareResult::failed;
        failure.failure = "restic " + std::string(what) + " endete mit Status " +
                          std::to_string(call->status) + ", " + exit_status_meaning(call->status);
        failure.stderr_tail = call->lines;
        return Step::failed;
      }
      output = std::move(call->output);
      return Step::done;
    }
    remember(cared, [](Json& entry) { entry[LOCK_WAITS] = entry.value(LOCK_WAITS, 0) + 1; });
    const auto delay = lock_retry_delay(attempt);
    if (std::chrono::steady_clock::now() + delay >= next_backup) {
      logging::service().debug(
          "Repo {}: restic {} wartet weiter auf die Sperre des Repositorys; der nächste Lauf "
          "versucht es wieder.",
          cared.name, what);
      return Step::gave_up;
    }
    logging::service().debug(
        "Repo {}: restic {} wartet auf {} (Versuch {}); nächster Versuch in {} s.", cared.name,
        what, own_backup ? "ein Backup dieses Repositorys" : "die Sperre des Repositorys",
        attempt + 1, delay.count());
    if (!m_settings.wait(delay)) return Step::gave_up;
  }
}

void Care::forgotten(const Cared& cared, const std::string& output) {
  const TimePoint now = m_settings.wall_clock();
  ForgetCounts counts;
  try {
    counts = forget_counts(output);
  } catch (const std::runtime_error& unreadable) {
    // The forget itself went through; the counts are unknown.
    logging::service().error("Repo {}: {}", cared.name, unreadable.what());
  }
  logging::service().info("Repo {}: {} Snapshots entfernt, {} behalten (Regel: {})", cared.name,
                          counts.removed, counts.kept, rule_text(cared.retention));
  remember(cared, [&](Json& entry) {
    entry[LAST_FORGET] = unix_seconds(now);
    entry[SNAPSHOTS_KEPT] = counts.kept;
    entry[SNAPSHOTS_REMOVED] = entry.value(SNAPSHOTS_REMOVED, std::size_t{0}) + counts.removed;
    entry[CARE_FAILURES] = 0;
  });
}

void Care::tell(std::size_t index, const Cared& cared, CareOutcome outcome) {
  if (m_settings.listeners.empty()) return;
  outcome.at = m_settings.wall_clock();
  outcome.last_forget = time_of(cared, LAST_FORGET);
  outcome.cared_since = time_of(cared, CARED_SINCE).value_or(outcome.at);
  outcome.prune = cared.prune.has_value();
  outcome.last_prune = time_of(cared, LAST_PRUNE);
  if (m_settings.state) {
    Json document = m_settings.state->document();
    if (const Json* entry = find_entry(document, cared.key)) {
      if (auto kept = entry->find(SNAPSHOTS_KEPT); kept != entry->end() && kept->is_number_integer())
        outcome.snapshots_kept = kept->get<std::int64_t>();
      outcome.snapshots_removed_total = entry->value(SNAPSHOTS_REMOVED, std::int64_t{0});
    }
  }
  for (const auto& listener : m_settings.listeners) listener->care_ended(index, cared.repo, outcome);
}

void Care::announce() {
  for (std::size_t i = 0; i < m_cared.size(); ++i) {
    if (!m_cared[i]) continue;
    CareOutcome known;
    known.result = CareResult::known;
    tell(i, *m_cared[i], known);
  }
}

void Care::after_backup(std::size_t index, std::chrono::steady_clock::time_point next_backup) {
  if (index >= m_cared.size() || !m_cared[index]) return;
  const Cared& cared = *m_cared[index];
  const auto due = [&](const char* member, double hours) {
    auto last = time_of(cared, member);
    return !last || m_settings.wall_clock() - *last >= interval_of(hours);
  };
  if (!due(LAST_FORGET, cared.retention.interval_hours)) return;
  if (!time_of(cared, CARED_SINCE)) {
    const TimePoint now = m_settings.wall_clock();
    remember(cared, [&](Json& entry) { entry[CARED_SINCE] = unix_seconds(now); });
  }
  // How the steps ended: told to the listener once, at the end.
  CareOutcome outcome;
  const auto ended = [&](Step step) {
    if (step == Step::failed)
      remember(cared, [](Json& entry) { entry[CARE_FAILURES] = entry.value(CARE_FAILURES, 0) + 1; });
    if (step == Step::gave_up && m_settings.ending && m_settings.ending()) return;
    if (step == Step::gave_up) outcome.result = CareResult::waited;
    tell(index, cared, outcome);
  };
  try {
    std::string output;
    const auto forget = forget_command(cared.repo, m_settings.platform, m_settings.host,
                                       cared.retention);
    const Step forgot = attempt(cared, forget, true, "forget", next_backup, output, outcome);
    if (forgot != Step::done) return ended(forgot);
    forgotten(cared, output);
    if (cared.prune && due(LAST_PRUNE, cared.prune->interval_hours)) {
      const auto prune = prune_command(cared.repo, m_settings.platform, *cared.prune);
      const Step pruned = attempt(cared, prune, false, "prune", next_backup, output, outcome);
      if (pruned != Step::done) return ended(pruned);
      logging::service().info("Repo {}: restic prune beendet (MAX_UNUSED {}).", cared.name,
                              cared.prune->max_unused);
      const TimePoint now = m_settings.wall_clock();
      remember(cared, [&](Json& entry) {
        entry[LAST_PRUNE] = unix_seconds(now);
        entry[CARE_FAILURES] = 0;
      });
    }
    ended(Step::done);
  } catch (const process::Stopping&) {
    // The service is ending: no restic starts any more, and that is no failure.
  }
}

}  // namespace app
