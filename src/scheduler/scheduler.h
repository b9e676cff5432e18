// scheduler/scheduler.h: interval jobs run on worker threads, driven from one thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace scheduler {

using Clock = std::chrono::system_clock;

struct JobInfo {
  std::string description;  // for reports only
  double interval_minutes;
  Clock::time_point next_run;
  bool repeats;  // false for an interval that is not a positive, finite number
};

// What the scheduler reports. Both callbacks are called on worker threads or on the thread
// in run(), must be thread-safe and must not throw.
struct Reporter {
  // A failure escaped a run of the job; the job stays scheduled.
  std::function<void(const std::string& job, std::exception_ptr failure)> failed;
  // A job fell due while its previous run was still going on; it was not started again.
  std::function<void(const std::string& job)> skipped;
};

// Jobs run every `interval_minutes` (fractional allowed), each run on a new worker thread, and
// never two runs of one job at once. A job that falls due while it still runs skips that turn
// and is next due at the first multiple of its interval after the run has ended. An interval
// that is zero, negative, infinite or not a number makes a job that runs once, at its first
// run time, and never again.
//
// Thread contract: add() and set_next_run() before run(); shutdown() from any thread, any
// time. The scheduler owns its one lock; jobs run without it.
class Scheduler {
 public:
  explicit Scheduler(Reporter reporter);
  Scheduler(const Scheduler&) = delete;
  Scheduler& operator=(const Scheduler&) = delete;
  // Shuts down and waits for the runs under way.
  ~Scheduler();

  // Adds a job, first due one interval from now. Returns its index.
  std::size_t add(double interval_minutes, std::string description, std::function<void()> job);

  std::vector<JobInfo> jobs() const;
  void set_next_run(std::size_t job, Clock::time_point when);

  // Runs due jobs on worker threads until shutdown(); sleeps until the next due time (or, with
  // no job due ever, until shutdown). Returns at once when shutdown() came first.
  void run();

  // No job starts after this; run() returns. Runs under way go on. Idempotent.
  void shutdown();

  // Waits up to `timeout` for the runs under way to end; true when none is left.
  bool wait_for_runs(Clock::duration timeout);

 private:
  struct State;
  std::shared_ptr<State> m_state;
};

}  // namespace scheduler
