// app/monitor/status_export.cpp: the two status files and the board that writes them.
#include "app/monitor/status_export.h"

#include "app/settings.h"
#include "files/temp_file.h"
#include "files/utf8.h"
#include "logging/logging.h"
#include "scheduler/scheduler.h"

#include <fmt/chrono.h>
#include <fmt/format.h>

#include <cmath>
#include <ctime>
#include <exception>
#include <utility>

namespace app {
namespace {

// Keeps the service's status in memory and renders it as two files, Prometheus metrics and JSON.
// make_status_board builds the board from the configuration; run, care and update events then
// arrive on their callers' threads and are posted to the board's queue. Once the board is built,
// m_status, the health sequences and the write-failure flag are touched by the queue's tasks only,
// which is what orders the changes without a lock. Tasks that change what readers should see soon
// end in write_now, which makes sure of the directory's lock and then replaces both files.
std::string utc_text(TimePoint when) {
  return fmt::format("{:%Y-%m-%dT%H:%M:%SZ}",
                     fmt::gmtime(std::chrono::system_clock::to_time_t(when)));
}

using Value = std::optional<std::string>;

// Passes "unknown" on as nullopt, which leaves the sample out of the metrics instead of showing a
// 0 that could be taken for a measurement.
template <typename Number>
Value shown(const std::optional<Number>& value) {
  if (!value) return std::nullopt;
  return fmt::format("{}", *value);
}

// Unlike seconds_if_known, this gives a value in every case: a record without such a time still
// gets a sample, with 0 for "never".
Value seconds_or_zero(const std::optional<TimePoint>& when) {
  return fmt::format("{}", when ? unix_seconds(*when) : 0);
}

Value seconds_if_known(const std::optional<TimePoint>& when) {
  if (!when) return std::nullopt;
  return fmt::format("{}", unix_seconds(*when));
}

// The per-record families, in the order the file lists them.
struct RepoMetric {
  const char* name;
  const char* help;
  // A plain function pointer, so the table's lambdas cannot capture anything; nullopt means this
  // record has no sample in the family.
  Value (*value)(const RepoStatus&);
};

// A new per-record metric needs only a row here, but the JSON file does not read this table:
// repo_json lists its keys separately.
const RepoMetric REPO_METRICS[] = {
    {"quillhold_last_run_timestamp_seconds", "End of the last backup run (0: none yet).",
     [](const RepoStatus& r) { return seconds_or_zero(r.last_run); }},
    {"quillhold_last_success_timestamp_seconds",
     "End of the last backup run that made a snapshot (0: never).",
     [](const RepoStatus& r) { return seconds_or_zero(r.last_success); }},
    {"quillhold_last_exit_status", "restic's exit status in the last run (negative: signal).",
     [](const RepoStatus& r) { return shown(r.exit_status); }},
    {"quillhold_last_duration_seconds", "Duration of the last backup run.",
     [](const RepoStatus& r) { return shown(r.duration_seconds); }},
    {"quillhold_files_new", "New files in the last snapshot.",
     [](const RepoStatus& r) { return shown(r.files_new); }},
    {"quillhold_files_changed", "Changed files in the last snapshot.",
     [](const RepoStatus& r) { return shown(r.files_changed); }},
    {"quillhold_data_added_bytes", "Bytes added to the repository by the last snapshot.",
     [](const RepoStatus& r) { return shown(r.data_added); }},
    {"quillhold_next_run_timestamp_seconds", "When the next backup run is due.",
     [](const RepoStatus& r) { return seconds_if_known(r.next_run); }},
    {"quillhold_overdue", "1 when the repository has had no successful backup for too long.",
     [](const RepoStatus& r) -> Value { return r.overdue ? "1" : "0"; }},
    {"quillhold_last_forget_success_timestamp_seconds",
     "End of the last restic forget that went through (0: never); with RETENTION only.",
     [](const RepoStatus& r) -> Value {
       // Two cases are kept apart: without retention there is no sample, while retention with no
       // forget yet gives 0.
       return r.retention ? seconds_or_zero(r.last_forget) : Value();
     }},
    {"quillhold_snapshots_kept", "This host's snapshots after the last forget.",
     [](const RepoStatus& r) -> Value { return r.retention ? shown(r.snapshots_kept) : Value(); }},
    {"quillhold_snapshots_removed_total", "Snapshots removed by the forgets so far.",
     [](const RepoStatus& r) -> Value {
       // The count is a plain number, wrapped in an optional only because shown() takes one.
       return r.retention ? shown(std::optional<std::int64_t>(r.snapshots_removed)) : Value();
     }},
    {"quillhold_last_prune_success_timestamp_seconds",
     "End of the last restic prune that went through (0: never); with PRUNE only.",
     [](const RepoStatus& r) -> Value { return r.prune ? seconds_or_zero(r.last_prune) : Value(); }},
    {"quillhold_last_check_timestamp_seconds",
     "End of the last restic check that ran to an end, passed or failed (0: none); with CHECK only.",
     [](const RepoStatus& r) -> Value { return r.check ? seconds_or_zero(r.check->last_check) : Value(); }},
    {"quillhold_last_check_success_timestamp_seconds",
     "End of the last restic check that found no errors (0: never); with CHECK only.",
     [](const RepoStatus& r) -> Value {
       return r.check ? seconds_or_zero(r.check->last_success) : Value();
     }},
    {"quillhold_check_read_data_next_subset",
     "n of the next check's --read-data-subset n/READ_DATA_DAYS; with READ_DATA_DAYS only.",
     [](const RepoStatus& r) -> Value {
       // Either level may be empty: no check configured, or a check without a next subset; both
       // leave the sample out.
       return r.check ? shown(r.check->next_subset) : Value();
     }},
    {"quillhold_last_restore_drill_timestamp_seconds",
     "End of the last restore drill, whatever its result (0: none); with RESTORE_DRILL only.",
     [](const RepoStatus& r) -> Value { return r.drill ? seconds_or_zero(r.drill->last_drill) : Value(); }},
    {"quillhold_last_restore_drill_success_timestamp_seconds",
     "End of the last restore drill whose files all matched (0: never); with RESTORE_DRILL only.",
     [](const RepoStatus& r) -> Value {
       return r.drill ? seconds_or_zero(r.drill->last_success) : Value();
     }},
    {"quillhold_restore_drill_interval_seconds", "RESTORE_DRILL.INTERVAL_HOURS in seconds.",
     [](const RepoStatus& r) -> Value {
       if (!r.drill) return Value();
       // The interval may be a fraction of an hour and is rounded to the nearest second: 1.5 gives
       // 5400, and 0.3333 (1199.88 s) gives 1200.
       return fmt::format("{}", std::llround(r.drill->interval_hours * 3600));
     }},
    {"quillhold_restore_drill_files_compared", "Files compared by the last drill that compared.",
     [](const RepoStatus& r) -> Value {
       return r.drill ? shown(std::optional<std::int64_t>(r.drill->files_compared)) : Value();
     }},
    {"quillhold_restore_drill_bytes_read", "Bytes read back by the last drill that compared.",
     [](const RepoStatus& r) -> Value {
       return r.drill ? shown(std::optional<std::int64_t>(r.drill->bytes_read)) : Value();
     }},
};

// The text format wants these lines once per family and ahead of its samples. The help text goes
// in unescaped, so it must hold no backslash or line break.
void family(std::string& out, const char* name, const char* help) {
  out += fmt::format("# HELP {} {}\n# TYPE {} gauge\n", name, help, name);
}

void service_metrics(std::string& out, const ServiceStatus& status) {
  family(out, "quillhold_build_info", "The running version of Quillhold.");
  out += "quillhold_build_info{version=\"" + escape_label_value(status.version) + "\"} 1\n";
  family(out, "quillhold_start_time_seconds", "When the service started.");
  out += fmt::format("quillhold_start_time_seconds {}\n", unix_seconds(status.started));
  // Until an update check has been made both families are missing, so that the flag's initial
  // false is not read as a failed check.
  if (status.update_check) {
    family(out, "quillhold_update_check_timestamp_seconds", "The last update check's start.");
    out += fmt::format("quillhold_update_check_timestamp_seconds {}\n",
                       unix_seconds(*status.update_check));
    family(out, "quillhold_update_check_success", "1 when the last update check succeeded.");
    out += fmt::format("quillhold_update_check_success {}\n", status.update_check_success ? 1 : 0);
  }
  family(out, "quillhold_invalid_repositories", "Repositories that start-up did not schedule.");
  out += fmt::format("quillhold_invalid_repositories {}\n", status.invalid_repositories);
}

// These names go into the JSON file as "last_result", so changing one changes what the file's
// readers see.
const char* result_name(RunResult result) {
  switch (result) {
    case RunResult::success:
      return "success";
    case RunResult::incomplete:
      return "incomplete";
    case RunResult::not_started:
      return "not_started";
    case RunResult::no_summary:
      return "no_summary";
    case RunResult::failed:
      return "failed";
    case RunResult::killed:
      return "killed";
    case RunResult::escaped:
      return "escaped";
    case RunResult::stopped:
      return "stopped";
  }
  // Reached only by a value that none of the cases above names.
  return "unknown";
}

template <typename T>
Json or_null(const std::optional<T>& value) {
  return value ? Json(*value) : Json(nullptr);
}

Json time_or_null(const std::optional<TimePoint>& when) {
  return when ? Json(utc_text(*when)) : Json(nullptr);
}

// The keys in the first block are present for every record, with null for what is not known. Those
// of retention, check and drill are added only when the record has that feature, so a missing key
// means "not in use" and null means "nothing yet".
Json repo_json(const RepoStatus& r) {
  Json shown_repo = {
      {"index", r.index},
      {"name", r.name},
      {"last_run", time_or_null(r.last_run)},
      {"last_result", r.last_result ? Json(result_name(*r.last_result)) : Json(nullptr)},
      {"last_success", time_or_null(r.last_success)},
      {"exit_status", or_null(r.exit_status)},
      {"exit_status_meaning",
       r.exit_status ? Json(exit_status_meaning(*r.exit_status)) : Json(nullptr)},
      {"duration_seconds", or_null(r.duration_seconds)},
      {"files_new", or_null(r.files_new)},
      {"files_changed", or_null(r.files_changed)},
      {"data_added_bytes", or_null(r.data_added)},
      {"next_run", time_or_null(r.next_run)},
      {"overdue", r.overdue},
  };
  if (r.retention) {
    shown_repo["last_forget_success"] = time_or_null(r.last_forget);
    shown_repo["snapshots_kept"] = or_null(r.snapshots_kept);
    shown_repo["snapshots_removed_total"] = r.snapshots_removed;
    if (r.prune) shown_repo["last_prune_success"] = time_or_null(r.last_prune);
  }
  if (r.check) {
    shown_repo["last_check"] = time_or_null(r.check->last_check);
    shown_repo["last_check_success"] = time_or_null(r.check->last_success);
    shown_repo["check_read_data_next_subset"] = or_null(r.check->next_subset);
  }
  if (r.drill) {
    shown_repo["last_restore_drill"] = time_or_null(r.drill->last_drill);
    shown_repo["last_restore_drill_success"] = time_or_null(r.drill->last_success);
    shown_repo["restore_drill_files_compared"] = r.drill->files_compared;
    shown_repo["restore_drill_bytes_read"] = r.drill->bytes_read;
  }
  return shown_repo;
}

// Takes one number from restic's summary; without a summary, without the key or with a value of
// another type it gives nullopt, so an odd summary costs a figure and not the whole update.
std::optional<std::int64_t> summary_number(const RunOutcome& outcome, const char* key) {
  if (!outcome.summary) return std::nullopt;
  auto it = outcome.summary->find(key);
  if (it == outcome.summary->end() || !it->is_number()) return std::nullopt;
  return it->get<std::int64_t>();
}

}  // namespace

// Escapes the three characters that the Prometheus text format reserves inside a quoted label
// value. A name such as a"b\c comes out as a\"b\\c; all other bytes pass unchanged.
std::string escape_label_value(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (char c : value) {
    if (c == '\\')
      out += "\\\\";
    else if (c == '"')
      out += "\\\"";
    else if (c == '\n')
      out += "\\n";
    else
      out += c;
  }
  return out;
}

std::string prometheus_text(const ServiceStatus& status) {
  std::string out;
  service_metrics(out, status);
  // Metrics form the outer loop and records the inner one because the format wants all samples of
  // a family together.
  for (const RepoMetric& metric : REPO_METRICS) {
    std::string samples;
    for (const RepoStatus& repo : status.repositories) {
      // The doubled braces are fmt's way to print one, giving lines such as
      // quillhold_overdue{repo="Fotos",index="2"} 0. The index label keeps two records of the same
      // name apart, which would otherwise yield the same series twice.
      if (Value value = metric.value(repo))
        samples += fmt::format("{}{{repo=\"{}\",index=\"{}\"}} {}\n", metric.name,
                               escape_label_value(repo.name), repo.index, *value);
    }
    if (samples.empty()) continue;  // a family without samples is left out
    family(out, metric.name, metric.help);
    out += samples;
  }
  return out;
}

std::string status_json(const ServiceStatus& status, TimePoint now) {
  Json repos = Json::array();
  for (const RepoStatus& repo : status.repositories) repos.push_back(repo_json(repo));
  // The "success" of the update check is null until an attempt has been made, as its stored false
  // would look like a failure.
  Json doc = {
      {"version", status.version},
      {"written", utc_text(now)},
      {"started", utc_text(status.started)},
      {"update_check",
       {{"last_attempt", time_or_null(status.update_check)},
        {"success", status.update_check ? Json(status.update_check_success) : Json(nullptr)}}},
      {"invalid_repositories", status.invalid_repositories},
      {"repositories", std::move(repos)},
  };
  // Names may hold any text; invalid UTF-8 is shown replaced rather than failing the file.
  return doc.dump(2, ' ', false, Json::error_handler_t::replace) + "\n";
}

// The sequence list runs parallel to the status's records and is sized from m_status, since the
// parameter has been moved from by then. It starts at 0, so a record's first health event needs a
// sequence of at least 1 to be taken.
StatusBoard::StatusBoard(std::filesystem::path dir, ServiceStatus status,
                         std::optional<lockfile::Lock> lock)
    : m_dir(std::move(dir)),
      m_dir_lock(std::move(lock)),
      m_status(std::move(status)),
      m_health_sequence(m_status.repositories.size(), 0) {}

// Waits for the posted tasks while all members still live, so that the last changes reach the
// files.
StatusBoard::~StatusBoard() { m_queue.drain(); }

// Runs a task on the queue and blocks until it is done, along with those posted before it. Callers
// may therefore capture their own locals by reference.
void StatusBoard::on_queue(std::function<void()> task) const {
  m_queue.post(std::move(task));
  m_queue.drain();
}

// Returns true or throws, never false. A lock once taken is kept in m_dir_lock, while a failed
// attempt leaves it empty, so that each later write tries again.
bool StatusBoard::locked() {
  if (m_dir_lock) return true;
  // The directory has to exist before a lock file can be made in it.
  std::filesystem::create_directories(m_dir);
  m_dir_lock = lockfile::Lock::try_acquire(m_dir / STATUS_LOCK_FILE);
  if (!m_dir_lock)
    throw std::runtime_error("ein anderer laufender Quillhold-Dienst schreibt dort (Sperrdatei " +
                             files::utf8_text(m_dir / STATUS_LOCK_FILE) + ")");
  return true;
}

void StatusBoard::care_ended(std::size_t index, const RepoRecord&, const CareOutcome& outcome) {
  // The outcome is captured by value because the reference is good only for the length of the
  // call.
  m_queue.post([this, index, outcome] {
    RepoStatus* repo = find(index);
    // A record that start-up found invalid is not on the board, so news of it ends here.
    if (!repo) return;
    repo->retention = outcome.retention;
    repo->prune = outcome.prune;
    repo->check = outcome.check;
    repo->drill = outcome.drill;
    repo->last_forget = outcome.last_forget;
    repo->last_prune = outcome.last_prune;
    repo->snapshots_kept = outcome.snapshots_kept;
    repo->snapshots_removed = outcome.snapshots_removed_total;
    // The facts known at start-up go out with the first write.
    if (outcome.result != CareResult::known) write_now();
  });
}

void StatusBoard::health_changed(const HealthEvent& event) {
  if (event.change == HealthChange::run_started) return;
  // Asked on the caller's thread: the schedule has a lock of its own.
  std::optional<std::optional<TimePoint>> next;
  // The two levels of optional differ: the outer one says whether the schedule was asked at all,
  // the inner one is its answer, which may be "no next run".
  if (event.change == HealthChange::run_ended && m_next_run) next = m_next_run(event.index);
  m_queue.post([this, event, next] {
    RepoStatus* repo = find(event.index);
    if (!repo) return;
    // Health is taken before the outcome, so that a run that made a backup has the final say on
    // last_success below.
    take_health(event);
    if (event.change == HealthChange::run_ended && event.outcome) {
      const RunOutcome& outcome = *event.outcome;
      // A stopped run leaves the figures of the run before it in place; the next due time is still
      // updated and the files are still written.
      if (outcome.result != RunResult::stopped) {
        repo->last_run = outcome.ended;
        repo->last_result = outcome.result;
        if (made_backup(outcome.result)) repo->last_success = outcome.ended;
        // These fields are overwritten even with nullopt, so that figures of an earlier run never
        // stand beside this run's result.
        repo->exit_status = outcome.exit_status;
        repo->duration_seconds =
            std::chrono::duration<double>(outcome.ended - outcome.started).count();
        repo->files_new = summary_number(outcome, "files_new");
        repo->files_changed = summary_number(outcome, "files_changed");
        repo->data_added = summary_number(outcome, "data_added");
      }
      // An answer of "none" clears the old time, while a schedule that was not asked leaves it as
      // it was.
      if (next) repo->next_run = *next;
      write_now();
    } else if (event.change == HealthChange::overdue && event.became_overdue) {
      // An overdue event that does not newly raise the flag changes only the memory; it shows in
      // the files at the next write.
      write_now();
    }
  });
}

// The overdue flag and the last success, unless a later decision of the owner is known
// already; a remembered success later than the board's own wins.
void StatusBoard::take_health(const HealthEvent& event) {
  // Loops by position instead of calling find(), because the same position is needed in
  // m_health_sequence.
  for (std::size_t i = 0; i < m_status.repositories.size(); ++i) {
    RepoStatus& repo = m_status.repositories[i];
    if (repo.index != event.index) continue;
    // Callers on different threads may post in another order than the decisions were made: if 7
    // has been taken and 6 comes after it, 6 is dropped, so that an old flag does not replace a
    // newer one.
    if (event.sequence <= m_health_sequence[i]) return;
    m_health_sequence[i] = event.sequence;
    repo.overdue = event.health.overdue;
    const auto& known = event.health.last_success;
    if (known && (!repo.last_success || *repo.last_success < *known)) repo.last_success = known;
    return;
  }
}

// Changes the memory only and does not wait; the time reaches the files with the next write.
void StatusBoard::set_next_run(std::size_t index, TimePoint when) {
  m_queue.post([this, index, when] {
    if (RepoStatus* repo = find(index)) repo->next_run = when;
  });
}

// Returns only after the write has been tried, so the files are up to date then unless that write
// failed.
void StatusBoard::update_checked(TimePoint when, bool success) {
  on_queue([this, when, success] {
    m_status.update_check = when;
    m_status.update_check_success = success;
    write_now();
  });
}

void StatusBoard::write() {
  on_queue([this] { write_now(); });
}

// Copies the status on the queue, so the caller sees the effect of everything posted before and no
// half-made change.
ServiceStatus StatusBoard::snapshot() const {
  ServiceStatus copy;
  on_queue([this, &copy] { copy = m_status; });
  return copy;
}

// The pointer leads into m_status and is meant for use within a queue task; nullptr means that the
// board holds no record of that index.
RepoStatus* StatusBoard::find(std::size_t index) {
  for (RepoStatus& repo : m_status.repositories)
    if (repo.index == index) return &repo;
  return nullptr;
}

// To be called before events can arrive: health_changed reads the source on its caller's thread,
// outside the queue's ordering.
void StatusBoard::set_next_run_source(NextRunSource source) { m_next_run = std::move(source); }

// Errors end here, so a failed write costs no task and no status: the data stays in memory and the
// next write tries again with the newest state.
void StatusBoard::write_now() {
  try {
    locked();
    // Each file is replaced whole, but the two are separate steps: when the first fails, the
    // second is not tried and keeps its earlier content.
    files::write_file_atomically(m_dir / STATUS_JSON_FILE,
                                 status_json(m_status, std::chrono::system_clock::now()));
    files::write_file_atomically(m_dir / STATUS_PROM_FILE, prometheus_text(m_status));
  } catch (const std::exception& e) {
    // One ERROR opens a streak of failed writes and one INFO closes it, however many periodic
    // rewrites fail between them.
    if (!m_write_failing)
      logging::service().error("Statusdateien in {} nicht geschrieben: {}", files::utf8_text(m_dir),
                               e.what());
    m_write_failing = true;
    return;
  }
  if (m_write_failing)
    logging::service().info("Statusdateien in {} werden wieder geschrieben.",
                            files::utf8_text(m_dir));
  m_write_failing = false;
}

void add_status_rewrites(scheduler::Scheduler& schedule, StatusBoard& board) {
  // The scheduler counts in minutes, and the fractional type keeps an interval that is not a whole
  // number of them: 90 s would be 1.5.
  const double minutes = std::chrono::duration<double, std::ratio<60>>(STATUS_REWRITE_INTERVAL).count();
  // The job holds a reference to the board, which must therefore live as long as the schedule can
  // run it.
  schedule.add(minutes, "Statusdateien", [&board] { board.write(); });
}

std::shared_ptr<StatusBoard> make_status_board(const Json& config, const Records& records,
                                               TimePoint started) {
  auto it = config.find("STATUS_DIR");
  if (it == config.end() || it->is_null()) return nullptr;
  if (!it->is_string()) {
    logging::service().error(
        "STATUS_DIR muss Text sein, ist aber {}; es werden keine Statusdateien geschrieben.",
        it->type_name());
    return nullptr;
  }
  ServiceStatus status{std::string(APP_VERSION), started, {}, false, 0, {}};
  for (const ConfiguredRecord& record : records) {
    if (!record.valid()) {
      // Invalid records are only counted, which feeds the metric and the JSON member of that name.
      ++status.invalid_repositories;
      continue;
    }
    const RepoRecord& repo = record.repo;
    RepoStatus entry;
    // The position in the configuration is kept, so indexes can have gaps: when record 1 of 0, 1
    // and 2 is invalid, the board holds 0 and 2. This is why lookups compare index instead of
    // using it as a position.
    entry.index = record.index;
    entry.name = repo.name();
    status.repositories.push_back(std::move(entry));
  }
  const std::filesystem::path dir = files::utf8_path(it->get<std::string>());
  std::optional<lockfile::Lock> lock;
  try {
    std::filesystem::create_directories(dir);
    lock = lockfile::Lock::try_acquire(dir / STATUS_LOCK_FILE);
    // A lock held elsewhere means no board for this process at all, unlike an error while locking,
    // which still gives a board that keeps trying.
    if (!lock) {
      const std::string holder = lockfile::Lock::holder(dir / STATUS_LOCK_FILE);
      logging::service().error(
          "Die Statusdateien in {} schreibt ein anderer laufender Quillhold-Dienst{}; dieser "
          "Dienst schreibt dort keine Statusdateien.",
          files::utf8_text(dir), holder.empty() ? std::string() : " (Prozess " + holder + ")");
      return nullptr;
    }
  } catch (const std::exception&) {
    // Not made or not lockable yet: the first write tries again and says why it fails.
  }
  // After an error the lock is still empty here, and that is what makes locked() try to take it at
  // the first write.
  return std::make_shared<StatusBoard>(dir, std::move(status), std::move(lock));
}

}  // namespace app
