// app/service_loop.cpp: start-up in its fixed order, the schedule, and the end of the service.
#include "app/service_loop.h"

#include "app/monitor/alerts.h"
#include "app/hooks/run_hooks.h"
#include "app/start_delay/start_delay.h"
#include "app/run_options.h"
#include "app/backup_run.h"
#include "app/build_settings.h"
#include "app/care/care.h"
#include "app/care_policy.h"
#include "app/config.h"
#include "app/monitor/health.h"
#include "app/monitor/heartbeat.h"
#include "app/mail_report.h"
#include "app/repo_record.h"
#include "app/run_outcome.h"
#include "app/settings.h"
#include "app/state_store.h"
#include "app/monitor/status_export.h"
#include "app/systray.h"
#include "app/update/probation.h"
#include "app/update/update_attempt.h"
#include "app/update/update_road.h"
#include "app/update/update_settings.h"
#include "app/update_check.h"
#include "files/permissions.h"
#include "install/install.h"
#include "lockfile/lockfile.h"
#include "logging/logging.h"
#include "process/process.h"
#include "scheduler/scheduler.h"

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <thread>

namespace app {
namespace {

constexpr double UPDATE_CHECK_MINUTES = UPDATE_CHECK_INTERVAL.count();
// How long restic gets to remove its locks and exit when the service ends, and how long a
// killed one then gets to be reaped.
constexpr auto STOP_GRACE = std::chrono::seconds(20);
constexpr auto KILL_GRACE = std::chrono::seconds(5);
// How long restic gets to remove its locks when an update ends the service: the update
// script waits two seconds before it overwrites the program.
constexpr auto UPDATE_STOP_GRACE = std::chrono::milliseconds(1000);

// The end of the service may be asked for from the icon's thread or the signal thread at any
// moment, also before the schedule exists; the schedule looks at the request once it runs.
std::atomic<bool> end_requested{false};
scheduler::RunningSchedule active_schedule;

// Set once the runs have stopped after an end request; a stop request from outside waits for
// it, since Windows ends the process as soon as its console-close handler returns.
std::atomic<bool> runs_stopped{false};

// Set before main() by a test form of the service, if at all; read only afterwards.
ServiceHooks& hooks() {
  static ServiceHooks set;
  return set;
}

void end_and_wait_for_runs() {
  end_application();
  while (!runs_stopped) runs_stopped.wait(false);
}

// What an administrator should change in the configuration, said once at start-up; the
// service runs as it is all the same.
void report_config_problems(const Json& config) {
  if (auto problem = log_level_problem(config)) logging::service().error("{}", *problem);
  if (auto problem = lock_wait_setting(config).problem) logging::service().error("{}", *problem);
  // Where the system cannot tell (an access list that cannot be read), nothing is said.
  const files::OthersAccess access = files::others_access(CONFIG_FILE);
  const OthersMay others{access.read, access.write, access.execute};
  if (auto problem = exposure_problem(config, CONFIG_FILE, others, settings().PLATFORM))
    logging::service().error("{}", *problem);
  for (auto problem : {top_run_option_problem(config), start_delay_problem(config)})
    if (problem) logging::service().error("{}", *problem);
}

// What keys beyond the service's own add to the backup jobs: the commands around the runs
// (RUN_BEFORE, RUN_AFTER) and the spread of the first runs (START_DELAY_MAX_MINUTES).
struct JobExtras {
  std::shared_ptr<const RunHooks> hooks;  // null when no valid record names a command
  std::optional<double> start_delay;      // minutes; nullopt: every first run at once
};

// The commands around the runs, when a valid record names any. When the configuration may
// not give commands, one ERROR names the file and the records whose backups do not run.
std::shared_ptr<const RunHooks> start_hooks(const Json& config, const Records& records,
                                            const MailSettings& mail) {
  std::string names;
  for (const ConfiguredRecord& record : records)
    if (record.valid() && has_hook_commands(record.repo))
      names += (names.empty() ? "" : ", ") + record.repo.name();
  if (names.empty()) return nullptr;
  auto unsafe = unsafe_configuration(CONFIG_FILE);
  if (unsafe)
    logging::service().error(
        "{}; die Befehle RUN_BEFORE und RUN_AFTER und die Backups der Repos {} laufen nicht.",
        *unsafe, names);
  return std::make_shared<const RunHooks>(std::move(unsafe), alerts_enabled(config), mail,
                                          host_name());
}

// Two services on one configuration would back up the same repositories side by side and
// write one log file; the second one started refuses to run.
lockfile::Lock lock_instance() {
  auto lock = lockfile::Lock::try_acquire(INSTANCE_LOCK_FILE);
  if (lock) return std::move(*lock);
  std::string holder = lockfile::Lock::holder(INSTANCE_LOCK_FILE);
  throw AlreadyRunning("Ein anderer Quillhold-Dienst" +
                       (holder.empty() ? std::string() : " (Prozess " + holder + ")") +
                       " arbeitet bereits mit " + CONFIG_FILE.string() + " (Sperrdatei " +
                       INSTANCE_LOCK_FILE.string() + "); dieser Start wird abgebrochen.");
}

// Runs one update check and tells `board` (when there is one) how it ended; a failure goes on
// to the caller. A check that found another one under way did not check, and tells nothing:
// the update-check jobs of all repositories fall due together, and the one that checks is
// the one whose result counts.
void checked_update(const std::function<bool()>& check, StatusBoard* board) {
  const auto attempt = std::chrono::system_clock::now();
  bool checked = false;
  try {
    checked = check();
  } catch (...) {
    if (board) board->update_checked(attempt, false);
    throw;
  }
  if (board && checked) board->update_checked(attempt, true);
}

void startup_update_check(const install::System& system, const UpdateSettings& updates,
                          UpdatePolicy& policy, StatusBoard* board) {
  if (!updates.enabled) return;
  try {
    checked_update(
        [&] {
          const bool checked = search_for_update(
              {.settings = settings(),
               .installer = platform_installer(system),
               .deadline = std::chrono::steady_clock::now() + STARTUP_UPDATE_BUDGET,
               .at_startup = true,
               .policy = &policy,
               .channel = updates.channel});
          if (hooks().after_startup_update_check) hooks().after_startup_update_check();
          return checked;
        },
        board);
  } catch (...) {
    logging::error_with_trace(logging::service(), "Update fehlgeschlagen", std::current_exception());
  }
}

// The watchers of the runs that the configuration asks for, as subscribers of the owner of the
// records' health: the alerts (ALERTS), the status board (STATUS_DIR) and heartbeats
// (HEARTBEAT_URL); no owner without those keys.
void add_heartbeats(const Json& config, const Records& records, std::shared_ptr<Health>& health) {
  auto heartbeat = make_heartbeat_listener(config, records, host_name);
  if (!heartbeat) return;
  if (health)
    health->subscribe(std::move(heartbeat));
  else
    health = std::make_shared<Health>(config, records,
                                      std::vector<std::shared_ptr<HealthSubscriber>>{heartbeat});
}

scheduler::Reporter reporter() {
  return {
      [](const std::string& job, std::exception_ptr failure) {
        logging::error_with_trace(logging::service(), "Job " + job + " fehlgeschlagen", failure);
      },
      [](const std::string& job, std::chrono::steady_clock::duration running_for, bool first) {
        // The first missed turn of a run is an ERROR: a run that never ends stops the
        // repository's backups, and with LOG_LEVEL INFO a DEBUG line would go unseen.
        auto minutes = std::chrono::duration_cast<std::chrono::minutes>(running_for).count();
        if (first)
          logging::service().error(
              "Job {} läuft seit {} Minuten noch und wird nicht ein zweites Mal gestartet.", job,
              minutes);
        else
          logging::service().debug(
              "Job {} läuft seit {} Minuten noch und wird nicht ein zweites Mal gestartet.", job,
              minutes);
      },
  };
}

// The outcome as the listeners see it: a run that the service's own stop ended (restic
// interrupted or killed, or refused to start) is no failure.
RunOutcome as_seen(RunOutcome outcome) {
  if (end_requested && !made_backup(outcome.result)) {
    outcome.result = RunResult::stopped;
    outcome.failure.clear();
  }
  return outcome;
}

// With ALERTS, a snapshot that left out a source path that does not exist (a share not
// mounted) is incomplete, not a success; without it the run counts as restic's status says.
RunOutcome counting_missing_paths(RunOutcome outcome, bool alerts) {
  if (alerts && outcome.result == RunResult::success && !outcome.missing_paths.empty())
    outcome.result = RunResult::incomplete;
  return outcome;
}

// Waits `delay` unless the service is asked to end meanwhile (looked at every second); false
// then. For the waits of a run for another process's lock.
bool wait_unless_ending(std::chrono::seconds delay) {
  const auto until = std::chrono::steady_clock::now() + delay;
  while (!end_requested) {
    const auto left = until - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) return true;
    std::this_thread::sleep_for(
        std::min<std::chrono::steady_clock::duration>(left, std::chrono::seconds(1)));
  }
  return false;
}

// What every backup job shares beside its record.
struct JobParts {
  const MailSettings& mail;
  const RunListeners& listeners;
  bool alerts = false;
  Care* care = nullptr;  // the repository care, when a record asks for one
  LockWait lock_wait;    // LOCK_WAIT_MINUTES
  const JobExtras& extras;
};

// When the care after a run of `repo` that started at `started` stops waiting for a lock: at
// its next backup, or a day later for a backup that runs only once.
std::chrono::steady_clock::time_point next_backup(const RepoRecord& repo,
                                                  std::chrono::steady_clock::time_point started) {
  const double minutes = repo.interval();
  if (!scheduler::repeats(minutes)) return started + std::chrono::hours(24);
  return started + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                       std::chrono::duration<double, std::ratio<60>>(minutes));
}

// A backup job: it holds its repository's record, mails each report, and tells the
// listeners of each run of REPOSITORIES[index]. With commands (extras), RUN_BEFORE prepares
// each run and RUN_AFTER follows every run that reached restic, with the outcome as the
// listeners saw it. After a run that made a snapshot it hands the record to the care (when
// there is one).
std::function<void()> backup_job(Json record, std::size_t index, Platform platform,
                                 const JobParts& parts, bool low_priority) {
  return [record = std::move(record), index, platform, &parts, low_priority] {
    const RepoRecord repo(record);
    const auto started = std::chrono::steady_clock::now();
    bool snapshot = false;
    for (const auto& listener : parts.listeners) listener->run_started(index, repo);
    const JobExtras& extras = parts.extras;
    RunOptions options{low_priority, {}, parts.lock_wait};
    if (extras.hooks)
      options.prepare = [&] { return extras.hooks->before(repo, low_priority); };
    std::optional<RunOutcome> ended;
    auto after = [&] {
      if (extras.hooks && ended && ended->restic_started && ended->result != RunResult::stopped)
        extras.hooks->after(repo, *ended, low_priority);
    };
    try {
      backup(
          repo, platform,
          [&parts](const RepoRecord& repo, const Json& summary, int return_code) {
            send_report(parts.mail, repo, summary, return_code);
          },
          true,
          [&](const RunOutcome& outcome) {
            snapshot = outcome.summary && outcome.exit_status &&
                       (*outcome.exit_status == 0 || *outcome.exit_status == 3);
            const RunOutcome seen = as_seen(counting_missing_paths(outcome, parts.alerts));
            for (const auto& listener : parts.listeners) listener->run_ended(index, repo, seen);
            if (extras.hooks) ended = seen;
          },
          options);
    } catch (...) {
      after();
      throw;
    }
    after();
    if (parts.care && !end_requested)
      parts.care->after_backup(index, next_backup(repo, started), snapshot);
  };
}

// The end of the running version's probation: called after every backup run and at the
// probation's end. While an update check holds its lock, the call waits for it a while; should
// the lock stay held, the end is kept as wanted and made after the next update check of this
// service, so that it is never lost. A run that the service's own end cuts short ends nothing.
class ProbationEnd {
 public:
  // After a backup run or at the probation's end.
  void due() {
    if (!m_open || end_requested) return;
    // Wanted before the lock is tried: a check that lets the lock go meanwhile sees it.
    m_wanted = true;
    if (end_probation(settings(), PROBATION_LOCK_WAIT, [] { return end_requested.load(); }))
      m_open = false;
  }
  // After an update check of this service, which has just let the lock go.
  void after_update_check() {
    if (m_open && m_wanted && !end_requested && end_probation(settings())) m_open = false;
  }

 private:
  std::atomic<bool> m_open{true};
  std::atomic<bool> m_wanted{false};
};

// Ends the probation after the running version's first backup run, whatever its result.
class ProbationWatch : public RunListener {
 public:
  explicit ProbationWatch(std::shared_ptr<ProbationEnd> end) : m_end(std::move(end)) {}
  void run_started(std::size_t, const RepoRecord&) override {}
  void run_ended(std::size_t, const RepoRecord&, const RunOutcome& outcome) override {
    if (outcome.result != RunResult::stopped) m_end->due();
  }

 private:
  std::shared_ptr<ProbationEnd> m_end;
};

// The job that ends the probation when its time has passed, due then.
void add_probation_job(scheduler::Scheduler& schedule, const ProbationRecord& probation,
                       const std::shared_ptr<ProbationEnd>& end) {
  const double minutes = std::chrono::duration<double, std::ratio<60>>(PROBATION_PERIOD).count();
  const std::size_t job = schedule.add(minutes, "Probezeit", [end] { end->due(); });
  // The record's time is on the system clock, the schedule's on the boot clock.
  const auto left = probation.at + PROBATION_PERIOD - std::chrono::system_clock::now();
  const auto now = scheduler::Clock::now();
  schedule.set_next_run(
      job, left.count() > 0 ? now + std::chrono::duration_cast<scheduler::Clock::duration>(left) : now);
}

// Returns the number of valid repositories.
std::size_t add_jobs(scheduler::Scheduler& schedule, const Records& records, const JobParts& parts,
                     const install::System& system, const UpdateSettings& updates,
                     UpdatePolicy& policy, StatusBoard* board,
                     const std::shared_ptr<ProbationEnd>& probation, const Json& config) {
  std::size_t valid = 0;
  std::map<std::size_t, std::size_t> backup_jobs;  // record index: its job's
  std::map<std::size_t, std::string> names;        // record index: its name
  for (const ConfiguredRecord& record : records) {
    const std::size_t i = record.index;
    const RepoRecord& repo = record.repo;
    std::string name = repo.name_at(i);
    if (record.problem) {
      logging::service().error("Repo {} hat ungültige Konfiguration.", name);
      logging::service().error("Repo {}: {}", name, *record.problem);
      continue;
    }
    // Anything that is not a positive number of minutes, or too large to repeat at, makes a
    // job that runs once, at start-up.
    if (auto once = repo.interval_problem()) logging::service().error("Repo {}: {}", name, *once);
    // Scheduled all the same: the validation passed. Said before the first run fails.
    for (const auto& problem : run_problems(repo))
      logging::service().error("Repo {}: {}", name, problem);
    // Keys beyond the service's own run: said once, the default applies.
    for (const auto& problem : run_option_problems(repo, settings().PLATFORM))
      logging::service().error("Repo {}: {}", name, problem);
    if (auto problem = hook_timeout_problem(repo))
      logging::service().error("Repo {}: {}", name, *problem);
    // The record backs up all the same, without the care that was refused.
    for (const auto& problem : care_policies(repo).problems)
      logging::service().error("Repo {}: {}", name, problem);
    backup_jobs.emplace(i, schedule.add(repo.interval(), "Backup " + name,
                                        backup_job(repo.document(), i, settings().PLATFORM,
                                                   parts, low_priority(config, repo))));
    names.emplace(i, name);
    if (updates.enabled)
      schedule.add(UPDATE_CHECK_MINUTES, "Update-Prüfung",
                   [system, channel = updates.channel, &policy, board, probation] {
                     try {
                       checked_update(
                           [&] { return search_for_update(system, channel, &policy); }, board);
                     } catch (...) {
                       if (probation) probation->after_update_check();
                       throw;
                     }
                     if (probation) probation->after_update_check();
                   });
    logging::service().info("Füge Repo {} zum Scheduler hinzu.", name);
    ++valid;
  }
  // The status files at a fixed period, whatever else runs.
  if (board) add_status_rewrites(schedule, *board);
  const auto now = scheduler::Clock::now();
  for (std::size_t i = 0; i < schedule.jobs().size(); ++i) schedule.set_next_run(i, now);
  // The first backups spread over the window, each record at its own offset; the update
  // checks are not delayed.
  std::map<std::size_t, scheduler::Clock::time_point> first_runs;  // record index: its first run
  if (parts.extras.start_delay)
    for (const auto& [index, job] : backup_jobs) {
      const auto first = now + std::chrono::duration_cast<scheduler::Clock::duration>(
                                   start_offset(host_name(), index, *parts.extras.start_delay));
      schedule.set_next_run(job, first);
      first_runs.emplace(index, first);
      logging::service().info("Repo {}: erster Lauf um {}", names.at(index),
                              local_time_text(scheduler::to_system(first)));
    }
  if (board) {
    for (const ConfiguredRecord& record : records) {
      const auto first = first_runs.find(record.index);
      board->set_next_run(record.index,
                          scheduler::to_system(first == first_runs.end() ? now : first->second));
    }
    // The schedule outlives every run, the only callers.
    board->set_next_run_source(
        [&schedule, backup_jobs](std::size_t index) -> std::optional<TimePoint> {
          const auto job = backup_jobs.find(index);
          if (job == backup_jobs.end()) return std::nullopt;
          const auto next = schedule.next_run_once_ended(job->second);
          if (next == scheduler::Clock::time_point::max()) return std::nullopt;
          return scheduler::to_system(next);
        });
    board->write();
  }
  return valid;
}

// The owner of the records' health with the alerts and the status board (when there is one)
// as its subscribers. With ALERTS it keeps the state file beside the configuration and the
// overdue alarm; without it, it keeps what it knows in memory only and writes no file. Neither
// ALERTS nor a board: none.
std::shared_ptr<Health> start_health(const Json& config, const Records& records,
                                     const MailSettings& mail,
                                     const std::shared_ptr<StatusBoard>& board,
                                     const std::shared_ptr<StateStore>& state) {
  const bool alerts = alerts_enabled(config);
  if (!alerts && !board) return nullptr;
  std::vector<std::shared_ptr<HealthSubscriber>> subscribers;
  if (alerts) subscribers.push_back(std::make_shared<Alerts>(mail, host_name()));
  if (board) subscribers.push_back(board);
  return std::make_shared<Health>(config, records, std::move(subscribers),
                                  alerts ? std::make_shared<StateFile>(state) : nullptr);
}

// The start-up mail, once per start, when the configuration has faults: a job that runs
// once, at once, so that a slow mail server delays no backup.
void add_startup_mail(scheduler::Scheduler& schedule, const Json& config, const Records& records,
                      const MailSettings& mail) {
  std::vector<std::string> problems = startup_problems(config, records);
  if (problems.empty()) return;
  for (const auto& problem : problems) logging::service().info("Konfiguration: {}", problem);
  auto job = schedule.add(NAN, "Konfigurationsmeldung", [&mail, problems] {
    send_alert(mail, CONFIG_PROBLEM_SUBJECT, startup_body(host_name(), problems));
  });
  schedule.set_next_run(job, scheduler::Clock::now());
}

// After the schedule has returned: restic is asked to stop, then killed; the runs end.
void stop_runs(scheduler::Scheduler& schedule) {
  process::stop_all();
  if (schedule.wait_for_runs(STOP_GRACE)) return;
  logging::service().error("restic hat sich nicht rechtzeitig beendet und wird abgebrochen.");
  process::kill_all();
  if (schedule.wait_for_runs(KILL_GRACE)) return;
  // A run that is stuck outside restic (a mail server that does not answer) must not keep
  // the service alive; its restic has been reaped already.
  logging::service().error("Ein Job endet nicht; der Dienst beendet sich trotzdem.");
  logging::flush();
  std::_Exit(0);
}

// Ends the schedule and its runs however run() is left: restic is never left running
// behind a failure, and the destructor never waits for a run that does not end.
class ScheduleGuard {
 public:
  explicit ScheduleGuard(std::shared_ptr<scheduler::Scheduler> schedule)
      : m_schedule(std::move(schedule)) {
    active_schedule.set(m_schedule);
    if (end_requested) m_schedule->shutdown();
  }
  ScheduleGuard(const ScheduleGuard&) = delete;
  ScheduleGuard& operator=(const ScheduleGuard&) = delete;
  ~ScheduleGuard() {
    m_schedule->shutdown();
    stop_runs(*m_schedule);
    active_schedule.set(nullptr);
  }

 private:
  std::shared_ptr<scheduler::Scheduler> m_schedule;
};

}  // namespace

void set_service_hooks(ServiceHooks set) { hooks() = std::move(set); }

void count_start_on_probation(const std::vector<std::string>& cmd_args) {
  count_probation_start(
      cmd_args, {.instance_lock = INSTANCE_LOCK_FILE,
                 .apply_log_level = apply_log_level,
                 .installer =
                     [] {
                       return platform_installer(install::service_system(
                           logging::service(), end_process_for_update));
                     },
                 .alert = alert_from_configuration});
}

bool apply_log_level(const Json& config) {
  const Json& level = config.at("LOG_LEVEL");
  logging::Level threshold;
  if (level == "DEBUG") threshold = logging::Level::debug;
  else if (level == "INFO") threshold = logging::Level::info;
  else if (level == "ERROR") threshold = logging::Level::error;
  else return false;
  logging::add_file(LOG_FILE);
  logging::set_threshold(threshold);
  return true;
}

int run(const std::vector<std::string>& /*cmd_args: the service has no options*/) {
  process::watch_stop_requests(end_and_wait_for_runs);
  lockfile::Lock instance = lock_instance();
  Json config = load_config();
  const bool to_file = apply_log_level(config);
  report_config_problems(config);
  const auto probation = probation_at_startup(settings(), std::chrono::system_clock::now());
  const auto end_of_probation =
      probation ? std::make_shared<ProbationEnd>() : std::shared_ptr<ProbationEnd>();
  // Built once, here, and only read by the runs from now on.
  const MailSettings mail = mail_settings(config);
  // The records, each checked once here, for every part that runs or watches them. A
  // REPOSITORIES that cannot be used ends the start once the start-up update check is done.
  Records checked_records;
  std::exception_ptr unusable_records;
  try {
    checked_records = configured_records(config);
  } catch (const ConfigError&) {
    unusable_records = std::current_exception();
  }
  // A record whose commands cannot be read is not scheduled: its backup without them could
  // miss what they were to prepare.
  for (ConfiguredRecord& record : checked_records)
    if (!record.problem) record.problem = hook_problem(record.repo);
  const Records records = std::move(checked_records);
  const UpdateSettings updates = update_settings(
      config, build::TRUSTED_ROOT ? std::nullopt
                                  : std::optional<std::filesystem::path>(settings().TRUSTED_ROOT_SRC));
  // What the installers take from the system, this service's end for an update among it.
  const install::System system =
      install::service_system(logging::service(), end_process_for_update);
  // The status board, when STATUS_DIR asks for one, hears of the start-up update check too.
  const std::shared_ptr<StatusBoard> board =
      unusable_records ? nullptr
                       : make_status_board(config, records, std::chrono::system_clock::now());
  // The state file, for the health (with ALERTS) and the repository care (a record's
  // RETENTION, CHECK or RESTORE_DRILL); without either no file is read or written.
  const bool care_wanted = !unusable_records && Care::wanted(records);
  const std::shared_ptr<StateStore> state =
      (alerts_enabled(config) || care_wanted) && !unusable_records
          ? std::make_shared<StateStore>(STATE_FILE)
          : nullptr;
  // The owner of the records' health knows it from the state file: a record overdue before
  // the restart shows so in the first status files already.
  std::shared_ptr<Health> health =
      unusable_records ? nullptr : start_health(config, records, mail, board, state);
  // The update road's rules, one for every check of this run.
  UpdateRoad road(update_alert(config, mail));
  startup_update_check(system, updates, road, board.get());
  if (unusable_records) std::rethrow_exception(unusable_records);

  // The watchers of the runs; built before the schedule and only read by the runs.
  add_heartbeats(config, records, health);
  RunListeners built;
  if (health) built.push_back(health);
  if (end_of_probation) built.push_back(std::make_shared<ProbationWatch>(end_of_probation));
  // With ALERTS the care's failures and a care overdue are mailed; the status board shows its
  // facts.
  std::vector<std::shared_ptr<CareListener>> care_listeners;
  if (care_wanted && alerts_enabled(config))
    care_listeners.push_back(std::make_shared<CareAlerts>(mail, host_name(), state));
  if (care_wanted && board) care_listeners.push_back(board);
  const std::shared_ptr<Care> care =
      care_wanted ? std::make_shared<Care>(records, Care::Settings{.platform = settings().PLATFORM,
                                                                   .host = host_name(),
                                                                   .state = state,
                                                                   .wait = wait_unless_ending,
                                                                   .ending = [] { return end_requested.load(); },
                                                                   .wall_clock = {},
                                                                   .listeners = care_listeners})
                  : nullptr;
  if (care) {
    care->announce();
    built.push_back(care);
  }
  const RunListeners listeners = std::move(built);
  const JobExtras extras{start_hooks(config, records, mail), start_delay_minutes(config)};
  const JobParts parts{.mail = mail,
                       .listeners = listeners,
                       .alerts = alerts_enabled(config),
                       .care = care.get(),
                       .lock_wait = {lock_wait_setting(config).limit, wait_unless_ending},
                       .extras = extras};
  auto schedule = std::make_shared<scheduler::Scheduler>(reporter());
  const std::size_t valid =
      add_jobs(*schedule, records, parts, system, updates, road, board.get(), end_of_probation,
               config);
  if (probation) add_probation_job(*schedule, *probation, end_of_probation);
  if (alerts_enabled(config)) add_startup_mail(*schedule, config, records, mail);
  // The version record reaches standard error only; the file shows every start here.
  if (to_file)
    logging::service().info("{} {} gestartet im Arbeitsverzeichnis {} mit {} gültigen Repositories.",
                            APP_NAME, APP_VERSION, std::filesystem::current_path().string(),
                            valid);
  {
    ScheduleGuard guard(schedule);
    SystrayApp icon(end_application);
    icon.start_systray_thread();
    schedule->run();
  }
  // A stop asked for (a signal, "Beenden", a shutdown) is no sign of a fault in this version.
  note_clean_stop(settings());
  logging::service().info("Dienst beendet.");
  logging::flush();
  runs_stopped = true;
  runs_stopped.notify_all();
  return 0;
}

void end_application() {
  if (!end_requested.exchange(true)) logging::service().info("Der Dienst wird beendet.");
  active_schedule.shutdown();
}

void end_process_for_update() {
  end_requested = true;
  active_schedule.shutdown();
  process::stop_all();
  if (!process::wait_all_ended(UPDATE_STOP_GRACE)) {
    logging::service().error("restic hat sich nicht rechtzeitig beendet und wird abgebrochen.");
    process::kill_all();
  }
  logging::close();
  std::_Exit(0);
}

}  // namespace app
