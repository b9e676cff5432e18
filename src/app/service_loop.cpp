// app/service_loop.cpp: start-up in its fixed order, the schedule, and the end of the service.
#include "app/service_loop.h"

#include "app/backup_run.h"
#include "app/config.h"
#include "app/mail_report.h"
#include "app/repo_record.h"
#include "app/settings.h"
#include "app/systray.h"
#include "app/update_attempt.h"
#include "app/update_check.h"
#include "files/permissions.h"
#include "install/install.h"
#include "lockfile/lockfile.h"
#include "logging/logging.h"
#include "process/process.h"
#include "scheduler/scheduler.h"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>

namespace app {
namespace {

// One service per configuration: the lock lies beside the configuration file.
const std::filesystem::path INSTANCE_LOCK_FILE = "../quillhold.lock";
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
std::atomic<std::shared_ptr<scheduler::Scheduler>> active_schedule;

// Set once the runs have stopped after an end request; a stop request from outside waits for
// it, since Windows ends the process as soon as its console-close handler returns.
std::atomic<bool> runs_stopped{false};

void end_and_wait_for_runs() {
  end_application();
  while (!runs_stopped) runs_stopped.wait(false);
}

// Whether the log now goes to the file.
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

// What an administrator should change in the configuration, said once at start-up; the
// service runs as it is all the same.
void report_config_problems(const Json& config) {
  if (auto problem = log_level_problem(config)) logging::service().error("{}", *problem);
  // Where the system cannot tell (an access list that cannot be read), nothing is said.
  const bool exposed = files::others_may_read(CONFIG_FILE) == files::OthersMayRead::yes;
  if (auto problem = exposure_problem(config, CONFIG_FILE, exposed, settings().PLATFORM))
    logging::service().error("{}", *problem);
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

void startup_update_check(const install::System& system) {
  try {
    search_for_update({settings(), platform_installer(system),
                       std::chrono::steady_clock::now() + STARTUP_UPDATE_BUDGET, true});
  } catch (...) {
    logging::error_with_trace(logging::service(), "Update fehlgeschlagen", std::current_exception());
  }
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

// A backup job: it holds its repository's record, and mails each report through `mail`.
std::function<void()> backup_job(Json record, Platform platform, const MailSettings& mail) {
  return [record = std::move(record), platform, &mail] {
    backup(RepoRecord(record), platform,
           [&mail](const RepoRecord& repo, const Json& summary, int return_code) {
             send_report(mail, repo, summary, return_code);
           });
  };
}

// Returns the number of valid repositories.
std::size_t add_jobs(scheduler::Scheduler& schedule, const Json& config, const MailSettings& mail,
                     const install::System& system) {
  const Json& repos = repositories(config);
  for (std::size_t i = 0; i < repos.size(); ++i) {
    const RepoRecord repo(repos[i]);
    auto problem = repo_config_problem(repo);
    std::string name = repo.name_at(i);
    if (problem) {
      logging::service().error("Repo {} hat ungültige Konfiguration.", name);
      logging::service().error("Repo {}: {}", name, *problem);
      continue;
    }
    // Anything that is not a positive number of minutes, or too large to repeat at, makes a
    // job that runs once, at start-up.
    if (auto once = repo.interval_problem()) logging::service().error("Repo {}: {}", name, *once);
    schedule.add(repo.interval(), "Backup " + name,
                 backup_job(repos[i], settings().PLATFORM, mail));
    schedule.add(UPDATE_CHECK_MINUTES, "Update-Prüfung", [system] { search_for_update(system); });
    logging::service().info("Füge Repo {} zum Scheduler hinzu.", name);
  }
  for (std::size_t i = 0; i < schedule.jobs().size(); ++i)
    schedule.set_next_run(i, scheduler::Clock::now());
  return schedule.jobs().size() / 2;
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
    active_schedule.store(m_schedule);
    if (end_requested) m_schedule->shutdown();
  }
  ScheduleGuard(const ScheduleGuard&) = delete;
  ScheduleGuard& operator=(const ScheduleGuard&) = delete;
  ~ScheduleGuard() {
    m_schedule->shutdown();
    stop_runs(*m_schedule);
    active_schedule.store(nullptr);
  }

 private:
  std::shared_ptr<scheduler::Scheduler> m_schedule;
};

}  // namespace

int run(const std::vector<std::string>& /*cmd_args: the service has no options*/) {
  process::watch_stop_requests(end_and_wait_for_runs);
  lockfile::Lock instance = lock_instance();
  Json config = load_config();
  const bool to_file = apply_log_level(config);
  report_config_problems(config);
  // Built once, here, and only read by the runs from now on.
  const MailSettings mail = mail_settings(config);
  // What the installers take from the system, this service's end for an update among it.
  const install::System system =
      install::service_system(logging::service(), end_process_for_update);
  startup_update_check(system);

  auto schedule = std::make_shared<scheduler::Scheduler>(reporter());
  const std::size_t valid = add_jobs(*schedule, config, mail, system);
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
  logging::service().info("Dienst beendet.");
  logging::flush();
  runs_stopped = true;
  runs_stopped.notify_all();
  return 0;
}

void end_application() {
  if (!end_requested.exchange(true)) logging::service().info("Der Dienst wird beendet.");
  if (auto schedule = active_schedule.load()) schedule->shutdown();
}

void end_process_for_update() {
  end_requested = true;
  if (auto schedule = active_schedule.load()) schedule->shutdown();
  process::stop_all();
  if (!process::wait_all_ended(UPDATE_STOP_GRACE)) {
    logging::service().error("restic hat sich nicht rechtzeitig beendet und wird abgebrochen.");
    process::kill_all();
  }
  logging::close();
  std::_Exit(0);
}

}  // namespace app
