// app/care/care.cpp: forget, prune, check and drill after a backup, each when its interval has
// passed, and the waits for another process's lock.
#include "app/care/care.h"

#include "app/backup_run.h"
#include "app/care/care_restic.h"
#include "app/care/check.h"
#include "app/care/drill.h"
#include "logging/logging.h"
#include "process/process.h"

#include <cmath>
#include <random>
#include <stdexcept>

#include <fmt/format.h>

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
constexpr const char* LAST_CHECK = "last_check";  // a check that restic ran to an end
constexpr const char* LAST_CHECK_SUCCESS = "last_check_success";
constexpr const char* CHECK_NEXT_SUBSET = "check_next_subset";  // n of the next n/T
constexpr const char* LAST_DRILL = "last_drill";  // a drill that ended, whatever its result
constexpr const char* LAST_DRILL_SUCCESS = "last_drill_success";
constexpr const char* DRILL_FILES = "drill_files_compared";  // by the last drill that compared
constexpr const char* DRILL_BYTES = "drill_bytes_read";

// Fractions of an hour are allowed and rounded to the nearest second: 0.5 gives 1800 s, 1.5 gives
// 5400 s.
std::chrono::seconds interval_of(double hours) {
  return std::chrono::seconds(static_cast<long long>(std::llround(hours * 3600)));
}

// Puts several lines into one log record, "a | b". With nothing to show it returns a sentence
// saying so, so callers that want silence for an empty list must test for it first, as drill()
// does.
std::string joined(const std::vector<std::string>& lines) {
  std::string text;
  for (const auto& line : lines) text += (text.empty() ? "" : " | ") + line;
  return text.empty() ? "restic schrieb nichts auf die Standardfehlerausgabe" : text;
}

}  // namespace

// Builds two tables addressed by a record's index: m_cared, null where there is nothing to care
// for, and m_url_of, the counter of running backups for the record's REPO_URL. Other methods must
// check both the bounds and the null entry before using a slot.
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
    // Records with the same REPO_URL share one counter. It is set up before the policies are
    // looked at, because the backups of a record without any care must still hold up the care of
    // another record on that repository.
    auto& count = m_backups[url->get<std::string>()];
    // The atomic lives on the heap behind a unique_ptr, so the plain pointers kept in m_url_of and
    // in Cared stay good when m_backups grows.
    if (!count) count = std::make_unique<std::atomic<int>>(0);
    m_url_of[record.index] = count.get();
    CarePolicies policies = care_policies(record.repo);
    // A prune rule alone does not make a record cared for: prune runs only inside retain(), after
    // a forget.
    if (!policies.retention && !policies.check && !policies.drill) continue;
    m_cared[record.index] = std::make_unique<Cared>(Cared{record.repo,
                                                          state_key(record.index, record.repo),
                                                          record.repo.name(),
                                                          std::move(policies.retention),
                                                          std::move(policies.prune),
                                                          std::move(policies.check),
                                                          std::move(policies.drill),
                                                          count.get()});
  }
}

// Applies the constructor's test of the policies, without its test of REPO_URL; prune alone does
// not count here either.
bool Care::wanted(const Records& records) {
  for (const ConfiguredRecord& record : records)
    if (record.valid()) {
      const CarePolicies policies = care_policies(record.repo);
      if (policies.retention || policies.check || policies.drill) return true;
    }
  return false;
}

// Must be paired with run_ended() for the same index: a count left above zero would make retry()
// hold back forget, prune and check for that repository. With two records backing up to one URL
// the count is 2, and the care waits until both have ended.
void Care::run_started(std::size_t index, const RepoRecord&) {
  if (index < m_url_of.size() && m_url_of[index]) ++*m_url_of[index];
}

void Care::run_ended(std::size_t index, const RepoRecord&, const RunOutcome&) {
  if (index < m_url_of.size() && m_url_of[index]) --*m_url_of[index];
}

// An absent state, entry or member and a value that is no integer all give nullopt, which due()
// reads as "never done". The document is held in a local variable because `entry` is used after
// the lookup.
std::optional<TimePoint> Care::time_of(const Cared& cared, const char* member) const {
  if (!m_settings.state) return std::nullopt;
  Json document = m_settings.state->document();
  const Json* entry = find_entry(document, cared.key);
  if (!entry) return std::nullopt;
  auto value = entry->find(member);
  if (value == entry->end() || !value->is_number_integer()) return std::nullopt;
  return from_unix_seconds(value->get<long long>());
}

// Without a state nothing is kept, so time_of() keeps answering nullopt and each step is due again
// after the next backup.
void Care::remember(const Cared& cared, const std::function<void(Json&)>& change) {
  if (!m_settings.state) return;
  m_settings.state->change([&](Json& document) { change(entry_of(document, cared.key)); });
}

// Repeats `once` until it returns true, meaning that no lock refused it. Step::done therefore says
// nothing about success: the caller must still look at the result `once` left behind. With
// `beside_backups` the backups counted in this process are not waited for, only restic's own lock.
Care::Step Care::retry(const Cared& cared, const char* what, bool beside_backups,
                       std::chrono::steady_clock::time_point next_backup,
                       const std::function<bool()>& once) {
  for (int attempt = 0;; ++attempt) {
    // A backup of this repository by another record: restic's lock would refuse it or, worse,
    // the backup; so it is waited for as for a lock.
    const bool own_backup = !beside_backups && cared.backups_of_url && *cared.backups_of_url > 0;
    // The order matters: while a backup counted here is running, `once` is not called, so restic
    // is not started at all.
    if (!own_backup && once()) {
      remember(cared, [](Json& entry) { entry[LOCK_WAITS] = 0; });
      return Step::done;
    }
    // Waits for this process's own backups are counted as well. Giving up does not reset the
    // number, so it goes on growing over later backups until a call gets through.
    remember(cared, [](Json& entry) { entry[LOCK_WAITS] = entry.value(LOCK_WAITS, 0) + 1; });
    const auto delay = lock_retry_delay(attempt);
    // A wait is begun only if it ends before the next backup is due. With 100 s left and calls
    // that take no time, attempts come at 0, 15 and 45 s; the next delay of 60 s would reach 105
    // s, so the step gives up.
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
    // False means that the service is ending. That also yields gave_up, so callers that must tell
    // it from a lock held too long ask m_settings.ending.
    if (!m_settings.wait(delay)) return Step::gave_up;
  }
}

// Runs one restic call through retry() and sorts its end: done for status 0, failed with `failure`
// filled in, gave_up for a lock or the service's end. On done `failure` is left as it was, which
// lets retain() pass the same outcome to forget and then to prune.
Care::Step Care::attempt(const Cared& cared, const std::vector<std::string>& argv,
                         bool keep_output, const char* what,
                         std::chrono::steady_clock::time_point next_backup, std::string& output,
                         CareOutcome& failure) {
  // Assigned inside the lambda; retry() returns done only after the lambda has run, so it holds a
  // value below the check of `waited`.
  std::optional<CareCall> call;
  const Step waited = retry(cared, what, false, next_backup, [&] {
    call = call_restic(cared.repo, argv, keep_output);
    return !call->lock_refused();
  });
  if (waited != Step::done) return waited;
  // A call that ends badly while the service is stopping was probably cut short by the stop, so it
  // is neither logged nor counted as a failure. A call that ended with status 0 still counts as
  // done.
  if (call->status != 0 && m_settings.ending && m_settings.ending()) return Step::gave_up;
  if (call->status != 0) {
    logging::service().error("Repo {}: restic {} fehlgeschlagen (Status {}, {}): {}", cared.name,
                             what, call->status, exit_status_meaning(call->status),
                             joined(call->lines));
    failure.result = CareResult::failed;
    failure.failure = "restic " + std::string(what) + " endete mit Status " +
                      std::to_string(call->status) + ", " + exit_status_meaning(call->status);
    failure.stderr_tail = call->lines;
    // The output is handed over after a failure too: check() searches it to learn whether restic
    // got as far as reading data.
    output = std::move(call->output);
    return Step::failed;
  }
  output = std::move(call->output);
  return Step::done;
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
                          counts.removed, counts.kept, rule_text(*cared.retention));
  remember(cared, [&](Json& entry) {
    entry[LAST_FORGET] = unix_seconds(now);
    entry[SNAPSHOTS_KEPT] = counts.kept;
    // A running total over the forgets: 12 so far and 3 removed now make 15. An entry without the
    // member starts at 0.
    entry[SNAPSHOTS_REMOVED] = entry.value(SNAPSHOTS_REMOVED, std::size_t{0}) + counts.removed;
    entry[CARE_FAILURES] = 0;
  });
}

// Completes the caller's outcome with what the state holds and passes it to the listeners. Call it
// after remember(), otherwise they are told the values from before the step.
void Care::tell(std::size_t index, const Cared& cared, CareOutcome outcome) {
  if (m_settings.listeners.empty()) return;
  outcome.at = m_settings.wall_clock();
  outcome.retention = cared.retention.has_value();
  outcome.last_forget = time_of(cared, LAST_FORGET);
  // A record whose first forget has not come due yet has no such time; the present moment stands
  // in for it.
  outcome.cared_since = time_of(cared, CARED_SINCE).value_or(outcome.at);
  outcome.prune = cared.prune.has_value();
  outcome.last_prune = time_of(cared, LAST_PRUNE);
  Json document = m_settings.state ? m_settings.state->document() : Json::object();
  const Json* entry = find_entry(document, cared.key);
  const auto number = [&](const char* member) -> std::optional<std::int64_t> {
    if (!entry) return std::nullopt;
    auto value = entry->find(member);
    if (value == entry->end() || !value->is_number_integer()) return std::nullopt;
    return value->get<std::int64_t>();
  };
  outcome.snapshots_kept = number(SNAPSHOTS_KEPT);
  outcome.snapshots_removed_total = number(SNAPSHOTS_REMOVED).value_or(0);
  if (cared.check) {
    // Only reports which part comes next; the stored number is moved on by check() alone.
    CheckFacts facts{time_of(cared, LAST_CHECK), time_of(cared, LAST_CHECK_SUCCESS), std::nullopt};
    if (cared.check->read_data_days)
      facts.next_subset = next_subset(number(CHECK_NEXT_SUBSET), *cared.check->read_data_days).n;
    outcome.check = facts;
  }
  if (cared.drill)
    outcome.drill = DrillFacts{cared.drill->interval_hours, time_of(cared, LAST_DRILL),
                               time_of(cared, LAST_DRILL_SUCCESS), number(DRILL_FILES).value_or(0),
                               number(DRILL_BYTES).value_or(0)};
  for (const auto& listener : m_settings.listeners) listener->care_ended(index, cared.repo, outcome);
}

// Tells the listeners what the state already holds, without running restic, under the result
// `known`, which marks it as no new step.
void Care::announce() {
  for (std::size_t i = 0; i < m_cared.size(); ++i) {
    if (!m_cared[i]) continue;
    CareOutcome known;
    known.result = CareResult::known;
    tell(i, *m_cared[i], known);
  }
}

// Measured by the wall clock, since the stored times must keep their meaning over a restart. A
// step is due as soon as the full interval has passed, and at once when it has no stored time.
bool Care::due(const Cared& cared, const char* member, double hours) const {
  auto last = time_of(cared, member);
  return !last || m_settings.wall_clock() - *last >= interval_of(hours);
}

// Runs the steps one after another on the caller's thread, so waits for a lock hold the caller up,
// bounded by `next_backup`. Forget needs a backup that made a snapshot; check and drill run
// without one. The end of the service is asked for again before check and drill, as an earlier
// step may have taken long.
void Care::after_backup(std::size_t index, std::chrono::steady_clock::time_point next_backup,
                        bool snapshot) {
  if (index >= m_cared.size() || !m_cared[index]) return;
  const Cared& cared = *m_cared[index];
  try {
    if (cared.retention && snapshot) retain(index, cared, next_backup);
    if (cared.check && !(m_settings.ending && m_settings.ending())) check(index, cared, next_backup);
    if (cared.drill && !(m_settings.ending && m_settings.ending())) drill(index, cared, next_backup);
  } catch (const process::Stopping&) {
    // The service is ending: no restic starts any more, and that is no failure.
  }
}

void Care::retain(std::size_t index, const Cared& cared,
                  std::chrono::steady_clock::time_point next_backup) {
  if (!due(cared, LAST_FORGET, cared.retention->interval_hours)) return;
  // Set once, before the first forget is tried, so that a record whose forget has never succeeded
  // still shows since when it has been due.
  if (!time_of(cared, CARED_SINCE)) {
    const TimePoint now = m_settings.wall_clock();
    remember(cared, [&](Json& entry) { entry[CARED_SINCE] = unix_seconds(now); });
  }
  // How the steps ended: told to the listener once, at the end.
  CareOutcome outcome;
  // Each way out after the forget has been tried passes through here. The failure is counted
  // before tell() reads the state; a stop of the service is not told at all, while a lock that
  // outlasted the time is told as `waited`.
  const auto ended = [&](Step step) {
    if (step == Step::failed)
      remember(cared, [](Json& entry) { entry[CARE_FAILURES] = entry.value(CARE_FAILURES, 0) + 1; });
    if (step == Step::gave_up && m_settings.ending && m_settings.ending()) return;
    if (step == Step::gave_up) outcome.result = CareResult::waited;
    tell(index, cared, outcome);
  };
  std::string output;
  const auto forget = forget_command(cared.repo, m_settings.platform, m_settings.host,
                                     *cared.retention);
  const Step forgot = attempt(cared, forget, true, "forget", next_backup, output, outcome);
  if (forgot != Step::done) return ended(forgot);
  forgotten(cared, output);
  // Reached only when a forget has just succeeded, so prune follows the rhythm of forget: with 24
  // h for forget and 168 h for prune, an overdue or failed prune is tried with the next forget
  // that is due, not after each backup.
  if (cared.prune && due(cared, LAST_PRUNE, cared.prune->interval_hours)) {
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
}

void Care::check(std::size_t index, const Cared& cared,
                 std::chrono::steady_clock::time_point next_backup) {
  if (!due(cared, LAST_CHECK, cared.check->interval_hours)) return;
  std::optional<Subset> subset;
  if (cared.check->read_data_days) {
    // Stays empty without a state, an entry or an integer member; next_subset() then chooses the
    // part from read_data_days without a stored number.
    std::optional<long long> stored;
    if (m_settings.state) {
      Json document = m_settings.state->document();
      if (const Json* entry = find_entry(document, cared.key))
        if (auto n = entry->find(CHECK_NEXT_SUBSET); n != entry->end() && n->is_number_integer())
          stored = n->get<long long>();
    }
    subset = next_subset(stored, *cared.check->read_data_days);
  }
  CareOutcome outcome;
  outcome.step = CareStep::check;
  std::string output;
  const auto argv = check_command(cared.repo, m_settings.platform, subset);
  const Step checked = attempt(cared, argv, true, "check", next_backup, output, outcome);
  // Nothing is remembered, so the check stays due and is tried again after the next backup.
  if (checked == Step::gave_up) return;
  // The part counts as read once restic got to reading it (not when it could not open the
  // repository at all), so that every part is read once in each round.
  const bool read = subset && output.find("read group #") != std::string::npos;
  const TimePoint now = m_settings.wall_clock();
  // A failed check sets LAST_CHECK as well and so waits a whole interval before it is repeated,
  // unlike a failed forget, which stays due. The gap between the two times shows that the last
  // check did not succeed.
  remember(cared, [&](Json& entry) {
    entry[LAST_CHECK] = unix_seconds(now);
    if (checked == Step::done) entry[LAST_CHECK_SUCCESS] = unix_seconds(now);
    if (read) entry[CHECK_NEXT_SUBSET] = following(*subset);
  });
  if (checked == Step::done)
    logging::service().info("Repo {}: Prüfung ohne Fehler ({}).", cared.name, check_scope(subset));
  tell(index, cared, outcome);
}

namespace {

// "52,4 MB", "0,3 s": one decimal, a German comma.
std::string decimal(double value) {
  // This format writes a point whatever the locale and does not group thousands, so exchanging
  // that one character is enough: 52.44 becomes "52,4".
  std::string text = fmt::format("{:.1f}", value);
  for (char& c : text)
    if (c == '.') c = ',';
  return text;
}

// Unlike joined(), gives an empty text for an empty list.
std::string listed(const std::vector<std::string>& items) {
  std::string text;
  for (const auto& item : items) text += (text.empty() ? "" : ", ") + item;
  return text;
}

}  // namespace

void Care::drill(std::size_t index, const Cared& cared,
                 std::chrono::steady_clock::time_point next_backup) {
  if (!due(cared, LAST_DRILL, cared.drill->interval_hours)) return;
  // The seed is drawn once per drill, so attempts repeated because of a lock run with the same
  // settings.
  const DrillSettings settings{m_settings.platform, m_settings.host, *cared.drill,
                               m_settings.drill_dir, std::random_device{}()};
  DrillResult result;
  // Passing true lets the drill run beside this process's own backups; only the result `locked`
  // makes retry() wait and try again.
  const Step waited = retry(cared, "restore", true, next_backup, [&] {
    result = run_drill(cared.repo, settings);
    return result.result != DrillResult::Result::locked;
  });
  if (waited == Step::gave_up) return;
  // As in attempt(), a failure while the service is ending is dropped: LAST_DRILL stays as it was
  // and the drill remains due.
  if (result.result == DrillResult::Result::failed && m_settings.ending && m_settings.ending())
    return;
  const TimePoint now = m_settings.wall_clock();
  const bool passed = result.result == DrillResult::Result::passed;
  remember(cared, [&](Json& entry) {
    entry[LAST_DRILL] = unix_seconds(now);
    if (passed) entry[LAST_DRILL_SUCCESS] = unix_seconds(now);
    // A drill that compared nothing leaves the figures of the last one that did.
    if (!result.compared.empty()) {
      entry[DRILL_FILES] = result.compared.size();
      entry[DRILL_BYTES] = result.bytes;
    }
  });
  CareOutcome outcome;
  outcome.step = CareStep::drill;
  const std::string facts =
      fmt::format("{} Dateien verglichen, {} MB gelesen, {} s, Snapshot {}", result.compared.size(),
                  decimal(static_cast<double>(result.bytes) / 1e6), decimal(result.seconds),
                  result.snapshot.empty() ? "keiner" : result.snapshot);
  if (passed) {
    logging::service().info("Repo {}: Wiederherstellungsprobe bestanden: {}: {}.", cared.name, facts,
                            listed(result.compared));
  } else if (result.result == DrillResult::Result::nothing) {
    logging::service().info(
        "Repo {}: Wiederherstellungsprobe: keine unveränderte Datei zum Vergleichen in Snapshot {}.",
        cared.name, result.snapshot);
    outcome.result = CareResult::nothing;
  } else {
    // The optional parts bring their own separators, so an empty list leaves no stray colon. The
    // test for empty lines also keeps joined() from adding its sentence about silent standard
    // error.
    logging::service().error("Repo {}: Wiederherstellungsprobe fehlgeschlagen: {}{}{} ({}){}",
                             cared.name, result.cause, result.files.empty() ? "" : ": ",
                             listed(result.files), facts,
                             result.lines.empty() ? "" : "; restic: " + joined(result.lines));
    outcome.result = CareResult::failed;
    outcome.failure = result.cause;
    outcome.files = result.files;
    outcome.stderr_tail = result.lines;
  }
  tell(index, cared, outcome);
}

}  // namespace app
