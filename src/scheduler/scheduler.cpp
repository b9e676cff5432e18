// scheduler/scheduler.cpp: one lock, one sleep on the due-time clock until the earliest due time.
#include "scheduler/scheduler.h"

#include "scheduler/clock_sleeper.h"

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <list>
#include <mutex>
#include <thread>

namespace scheduler {
namespace {

using Steady = std::chrono::steady_clock;

// `at + step`, or time_point::max() when that is not representable.
Clock::time_point saturating_add(Clock::time_point at, Clock::duration step) {
  if (step.count() > 0 && at > Clock::time_point::max() - step) return Clock::time_point::max();
  return at + step;
}

struct Job {
  std::string description;
  double interval_minutes = 0;
  std::function<void()> fn;
  Clock::time_point next_run;
  bool running = false;
  Steady::time_point started;  // of the run under way
  int skips = 0;               // due times the run under way has overlapped
  bool repeats() const { return scheduler::repeats(interval_minutes); }
  // Only for a repeating job: at most a hundred years, well inside the duration's range.
  Clock::duration interval() const {
    return std::chrono::duration_cast<Clock::duration>(
        std::chrono::duration<double, std::ratio<60>>(interval_minutes));
  }
  // The first time after `now` on the grid next_run + k * interval; max() when none is
  // representable.
  Clock::time_point next_on_grid(Clock::time_point now) const {
    if (!repeats()) return Clock::time_point::max();
    if (next_run > now) return next_run;
    auto step = std::max(interval(), Clock::duration(1));
    // (now - next_run) / step + 1 steps past next_run lies at most one step past now.
    auto steps = (now - next_run) / step + 1;
    return saturating_add(saturating_add(next_run, (steps - 1) * step), step);
  }
};

struct Run {
  std::thread thread;
  bool done = false;
};

class RealTime : public TimeSource {
 public:
  Clock::time_point now() const override { return Clock::now(); }
  Steady::time_point steady_now() const override { return Steady::now(); }
  std::unique_ptr<Sleeper> sleeper() override { return clock_sleeper(); }
};

}  // namespace

struct Scheduler::State {
  Reporter reporter;
  ThreadStarter start_thread;
  std::shared_ptr<TimeSource> time;
  std::unique_ptr<Sleeper> sleeper;  // of the thread in run(); woken for every change
  mutable std::mutex lock;
  std::condition_variable changed;  // a run ended, for wait_for_runs()
  std::vector<Job> jobs;
  std::list<Run> runs;  // worker threads not yet joined
  std::size_t runs_under_way = 0;
  bool shut_down = false;

  // With the lock held: when the scheduler must next look at its jobs (max: never).
  Clock::time_point next_wake() const {
    auto due = Clock::time_point::max();
    for (const auto& job : jobs) due = std::min(due, job.next_run);
    return due;
  }

  // With the lock held: starts, skips or leaves each job as `now` asks.
  void start_due_jobs(const std::shared_ptr<State>& self, Clock::time_point now);

  // With the lock held: starts a run of job `i` on a new worker thread, or reports why
  // there is none. The job is marked running only once its thread exists.
  void start_run(const std::shared_ptr<State>& self, std::size_t i);

  // With the lock held: joins the worker threads that have ended.
  void join_finished() {
    for (auto it = runs.begin(); it != runs.end();) {
      if (!it->done) {
        ++it;
        continue;
      }
      it->thread.join();  // it has only to leave the lock and return
      it = runs.erase(it);
    }
  }
};

void Scheduler::State::start_due_jobs(const std::shared_ptr<State>& self, Clock::time_point now) {
  for (std::size_t i = 0; i < jobs.size(); ++i) {
    Job& job = jobs[i];
    if (job.next_run > now) continue;
    job.next_run = job.next_on_grid(now);
    if (job.running) {
      // Looked at again at the next due time, so each missed turn is reported.
      if (reporter.skipped) reporter.skipped(job.description, time->steady_now() - job.started, ++job.skips == 1);
      continue;
    }
    start_run(self, i);
  }
}

void Scheduler::State::start_run(const std::shared_ptr<State>& self, std::size_t i) {
  Job& job = jobs[i];
  Run& run = runs.emplace_back();
  auto work = [self, i, &run, fn = job.fn, description = job.description] {
    try {
      fn();
    } catch (...) {
      if (self->reporter.failed) self->reporter.failed(description, std::current_exception());
    }
    std::lock_guard<std::mutex> guard(self->lock);
    Job& done = self->jobs[i];
    done.running = false;
    if (done.skips > 0) done.next_run = done.next_on_grid(self->time->now());
    done.skips = 0;
    --self->runs_under_way;
    run.done = true;
    self->changed.notify_all();
    self->sleeper->wake();  // to join the thread, and a job that skipped turns has a new due time
  };
  try {
    run.thread = start_thread ? start_thread(std::move(work)) : std::thread(std::move(work));
  } catch (...) {
    // No thread, so nothing was marked: the job is tried again at its next due time.
    runs.pop_back();
    if (reporter.failed) reporter.failed(job.description, std::current_exception());
    return;
  }
  job.running = true;
  job.started = time->steady_now();
  job.skips = 0;
  ++runs_under_way;
}

std::chrono::system_clock::time_point to_system(Clock::time_point when) {
  using System = std::chrono::system_clock;
  if (when == Clock::time_point::max()) return System::time_point::max();
  const auto from_now = std::chrono::duration_cast<System::duration>(when - Clock::now());
  const auto now = System::now();
  if (from_now.count() > 0 && now > System::time_point::max() - from_now)
    return System::time_point::max();
  return now + from_now;
}

std::shared_ptr<TimeSource> real_time() {
  static const auto real = std::make_shared<RealTime>();
  return real;
}

Scheduler::Scheduler(Reporter reporter, ThreadStarter start_thread,
                     std::shared_ptr<TimeSource> time)
    : m_state(std::make_shared<State>()) {
  m_state->reporter = std::move(reporter);
  m_state->start_thread = std::move(start_thread);
  m_state->time = time ? std::move(time) : real_time();
  m_state->sleeper = m_state->time->sleeper();
}
bool repeats(double interval_minutes) {
  return std::isfinite(interval_minutes) && interval_minutes > 0 &&
         interval_minutes <= MAX_INTERVAL_MINUTES;
}

Scheduler::~Scheduler() {
  shutdown();
  std::list<Run> runs;
  {
    std::lock_guard<std::mutex> guard(m_state->lock);
    runs.swap(m_state->runs);
  }
  for (auto& run : runs) run.thread.join();
}

std::size_t Scheduler::add(double interval_minutes, std::string description,
                           std::function<void()> job) {
  std::lock_guard<std::mutex> guard(m_state->lock);
  Job j;
  j.description = std::move(description);
  j.interval_minutes = interval_minutes;
  j.fn = std::move(job);
  const auto now = m_state->time->now();
  j.next_run = j.repeats() ? saturating_add(now, j.interval()) : now;
  m_state->jobs.push_back(std::move(j));
  return m_state->jobs.size() - 1;
}

std::vector<JobInfo> Scheduler::jobs() const {
  std::lock_guard<std::mutex> guard(m_state->lock);
  std::vector<JobInfo> result;
  for (const auto& j : m_state->jobs)
    result.push_back({j.description, j.interval_minutes, j.next_run, j.repeats()});
  return result;
}

Clock::time_point Scheduler::next_run_once_ended(std::size_t job) const {
  std::lock_guard<std::mutex> guard(m_state->lock);
  const Job& j = m_state->jobs.at(job);
  if (j.running && j.skips > 0) return j.next_on_grid(m_state->time->now());
  return j.next_run;
}

void Scheduler::set_next_run(std::size_t job, Clock::time_point when) {
  std::lock_guard<std::mutex> guard(m_state->lock);
  m_state->jobs.at(job).next_run = when;
  m_state->sleeper->wake();
}

void Scheduler::run() {
  std::unique_lock<std::mutex> guard(m_state->lock);
  while (!m_state->shut_down) {
    m_state->start_due_jobs(m_state, m_state->time->now());
    m_state->join_finished();
    m_state->sleeper->wait_until(guard, m_state->next_wake());
  }
}

void Scheduler::shutdown() {
  std::lock_guard<std::mutex> guard(m_state->lock);
  m_state->shut_down = true;
  m_state->sleeper->wake();
}

void RunningSchedule::set(std::shared_ptr<Scheduler> schedule) {
  std::lock_guard<std::mutex> guard(m_lock);
  m_schedule = std::move(schedule);
}

void RunningSchedule::shutdown() const {
  std::shared_ptr<Scheduler> schedule;
  {
    std::lock_guard<std::mutex> guard(m_lock);
    schedule = m_schedule;
  }
  if (schedule) schedule->shutdown();
}

bool Scheduler::wait_for_runs(Clock::duration timeout) {
  std::unique_lock<std::mutex> guard(m_state->lock);
  return m_state->changed.wait_for(guard, timeout,
                                   [&] { return m_state->runs_under_way == 0; });
}

}  // namespace scheduler
