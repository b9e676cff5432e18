// scheduler/scheduler.cpp: one condition variable, a sleep until the earliest due time.
#include "scheduler/scheduler.h"

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <list>
#include <mutex>
#include <thread>

namespace scheduler {
namespace {

struct Job {
  std::string description;
  double interval_minutes;
  std::function<void()> fn;
  Clock::time_point next_run;
  bool running = false;
  bool skip_reported = false;  // this run was already reported as overlapping a due time
  bool repeats() const { return std::isfinite(interval_minutes) && interval_minutes > 0; }
  Clock::duration interval() const {
    return std::chrono::duration_cast<Clock::duration>(
        std::chrono::duration<double, std::ratio<60>>(interval_minutes));
  }
  // The first time after `now` on the grid next_run + k * interval.
  Clock::time_point next_on_grid(Clock::time_point now) const {
    if (!repeats()) return Clock::time_point::max();
    if (next_run > now) return next_run;
    auto step = std::max(interval(), Clock::duration(1));
    return next_run + ((now - next_run) / step + 1) * step;
  }
};

struct Run {
  std::thread thread;
  bool done = false;
};

}  // namespace

struct Scheduler::State {
  Reporter reporter;
  mutable std::mutex lock;
  std::condition_variable changed;
  std::vector<Job> jobs;
  std::list<Run> runs;  // worker threads not yet joined
  std::size_t runs_under_way = 0;
  bool shut_down = false;

  // With the lock held: when the scheduler must next look at its jobs (max: never).
  Clock::time_point next_wake() const {
    auto due = Clock::time_point::max();
    for (const auto& job : jobs)
      if (!job.skip_reported) due = std::min(due, job.next_run);
    return due;
  }

  // With the lock held: starts, skips or leaves each job as `now` asks.
  void start_due_jobs(const std::shared_ptr<State>& self, Clock::time_point now);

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
    if (job.running) {
      if (!job.skip_reported && reporter.skipped) reporter.skipped(job.description);
      job.skip_reported = true;  // looked at again when the run ends
      continue;
    }
    job.running = true;
    ++runs_under_way;
    job.next_run = job.next_on_grid(now);
    Run& run = runs.emplace_back();
    run.thread = std::thread([self, i, &run, fn = job.fn, description = job.description] {
      try {
        fn();
      } catch (...) {
        if (self->reporter.failed) self->reporter.failed(description, std::current_exception());
      }
      std::lock_guard<std::mutex> guard(self->lock);
      Job& done = self->jobs[i];
      done.running = false;
      if (done.skip_reported) done.next_run = done.next_on_grid(Clock::now());
      done.skip_reported = false;
      --self->runs_under_way;
      run.done = true;
      self->changed.notify_all();
    });
  }
}

Scheduler::Scheduler(Reporter reporter) : m_state(std::make_shared<State>()) {
  m_state->reporter = std::move(reporter);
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
  Job j{std::move(description), interval_minutes, std::move(job), {}};
  j.next_run = j.repeats() ? Clock::now() + j.interval() : Clock::now();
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

void Scheduler::set_next_run(std::size_t job, Clock::time_point when) {
  std::lock_guard<std::mutex> guard(m_state->lock);
  m_state->jobs.at(job).next_run = when;
  m_state->changed.notify_all();
}

void Scheduler::run() {
  std::unique_lock<std::mutex> guard(m_state->lock);
  while (!m_state->shut_down) {
    m_state->start_due_jobs(m_state, Clock::now());
    m_state->join_finished();
    auto wake = m_state->next_wake();
    if (wake == Clock::time_point::max())
      m_state->changed.wait(guard);
    else
      m_state->changed.wait_until(guard, wake);
  }
}

void Scheduler::shutdown() {
  std::lock_guard<std::mutex> guard(m_state->lock);
  m_state->shut_down = true;
  m_state->changed.notify_all();
}

bool Scheduler::wait_for_runs(Clock::duration timeout) {
  std::unique_lock<std::mutex> guard(m_state->lock);
  return m_state->changed.wait_for(guard, timeout,
                                   [&] { return m_state->runs_under_way == 0; });
}

}  // namespace scheduler
