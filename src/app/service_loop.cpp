// app/service_loop.cpp: start-up in its fixed order, the schedule, and the end of the service.
#include "app/service_loop.h"

#include "app/backup_run.h"
#include "app/config.h"
#include "app/mail_report.h"
#include "app/notation.h"
#include "app/systray.h"
#include "app/update_check.h"
#include "logging/logging.h"
#include "process/process.h"
#include "scheduler/scheduler.h"

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <memory>

namespace app {
namespace {

const std::filesystem::path LOG_FILE = "../backup.log";
constexpr double UPDATE_CHECK_MINUTES = 45;
// How long restic gets to remove its locks and exit when the service ends, and how long a
// killed one then gets to be reaped.
constexpr auto STOP_GRACE = std::chrono::seconds(20);
constexpr auto KILL_GRACE = std::chrono::seconds(5);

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

void apply_log_level(const Json& config) {
  const Json& level = config.at("LOG_LEVEL");
  logging::Level threshold;
  if (level == "DEBUG") threshold = logging::Level::debug;
  else if (level == "INFO") threshold = logging::Level::info;
  else if (level == "ERROR") threshold = logging::Level::error;
  else return;
  logging::add_file(LOG_FILE);
  logging::set_threshold(threshold);
}

void startup_update_check() {
  try {
    search_for_update();
  } catch (...) {
    logging::error_with_trace(logging::service(), "Update fehlgeschlagen", std::current_exception());
  }
}

scheduler::Reporter reporter() {
  return {
      [](const std::string& job, std::exception_ptr failure) {
        logging::error_with_trace(logging::service(), "Job " + job + " fehlgeschlagen", failure);
      },
      [](const std::string& job) {
        logging::service().debug("Job {} läuft noch und wird nicht ein zweites Mal gestartet.", job);
      },
  };
}

// BACKUP_INTERVAL as the scheduler takes it; anything that is not a positive number of
// minutes makes a job that runs once, at start-up.
double backup_interval(const Json& repo, const std::string& name) {
  const Json& value = repo["BACKUP_INTERVAL"];
  double minutes = value.is_number() ? value.get<double>() : NAN;
  if (!(std::isfinite(minutes) && minutes > 0))
    logging::service().error(
        "Repo {}: BACKUP_INTERVAL {} ist keine positive Zahl von Minuten; das Backup läuft "
        "nur einmal, beim Start.",
        name, to_notation(value));
  return minutes;
}

void add_jobs(scheduler::Scheduler& schedule, const Json& config) {
  const Json& repos = repositories(config);
  for (std::size_t i = 0; i < repos.size(); ++i) {
    const Json& repo = repos[i];
    auto problem = repo_config_problem(repo);
    std::string name = repo_name(repo, i);
    if (problem) {
      logging::service().error("Repo {} hat ungültige Konfiguration.", name);
      logging::service().error("Repo {}: {}", name, *problem);
      continue;
    }
    schedule.add(backup_interval(repo, name), "Backup " + name, [repo] { backup(repo); });
    schedule.add(UPDATE_CHECK_MINUTES, "Update-Prüfung", [] { search_for_update(); });
    logging::service().info("Füge Repo {} zum Scheduler hinzu.", name);
  }
  for (std::size_t i = 0; i < schedule.jobs().size(); ++i)
    schedule.set_next_run(i, scheduler::Clock::now());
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

}  // namespace

int run(const std::vector<std::string>& /*cmd_args: the service has no options*/) {
  process::watch_stop_requests(end_and_wait_for_runs);
  Json config = load_config();
  apply_log_level(config);
  configure_mail(config);
  startup_update_check();

  auto schedule = std::make_shared<scheduler::Scheduler>(reporter());
  add_jobs(*schedule, config);

  SystrayApp icon;
  icon.start_systray_thread();

  active_schedule.store(schedule);
  if (end_requested) schedule->shutdown();
  schedule->run();
  stop_runs(*schedule);
  active_schedule.store(nullptr);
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

}  // namespace app
