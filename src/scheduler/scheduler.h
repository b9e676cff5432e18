// scheduler/scheduler.h: interval jobs run on worker threads, driven from one thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace scheduler {

// The clock of due times: it counts while the machine sleeps (CLOCK_BOOTTIME on Linux, the
// interrupt-time tick count on Windows), so that a suspend does not push every due time
// back by its length. It starts at an arbitrary point (the boot); to_system() gives a due
// time on the system clock, for people. Defined in clock_posix.cpp / clock_windows.cpp.
struct Clock {
  using duration = std::chrono::nanoseconds;
  using rep = duration::rep;
  using period = duration::period;
  using time_point = std::chrono::time_point<Clock>;
  static constexpr bool is_steady = true;
  static time_point now() noexcept;
};

// `when` on the system clock, as far from now as it is on Clock; time_point::max() stays
// max().
std::chrono::system_clock::time_point to_system(Clock::time_point when);

// The longest interval a job can repeat at: a hundred years. Longer intervals (and those
// too large to represent at all) make a job that runs once, at its first run time, as a
// zero or negative interval does; every time point is computed with checked arithmetic.
inline constexpr double MAX_INTERVAL_MINUTES = 100.0 * 365 * 24 * 60;

// Whether a job with this interval repeats: a positive number of minutes up to
// MAX_INTERVAL_MINUTES.
bool repeats(double interval_minutes);

struct JobInfo {
  std::string description;  // for reports only
  double interval_minutes;
  Clock::time_point next_run;
  bool repeats;  // see repeats(double)
};

// What the scheduler reports. Both callbacks are called on worker threads or on the thread
// in run(), must be thread-safe and must not throw.
struct Reporter {
  // A failure escaped a run of the job; the job stays scheduled.
  std::function<void(const std::string& job, std::exception_ptr failure)> failed;
  // A job fell due while its previous run was still going on, for `running_for` now; it
  // was not started again. `first` is true for the first skip of that run only.
  std::function<void(const std::string& job, std::chrono::steady_clock::duration running_for,
                     bool first)>
      skipped;
};

// Starts a worker thread that runs `work`. The scheduler's own is std::thread's; tests
// pass one that fails as a system out of threads does. Throws std::system_error.
using ThreadStarter = std::function<std::thread(std::function<void()> work)>;

// One thread's waits on a clock, which other threads may end early. A TimeSource makes one
// for each thread that waits. The waiting thread and the threads that wake it share one
// mutex, the one that guards what the waiter looks at before it waits.
class Sleeper {
 public:
  virtual ~Sleeper() = default;
  // Called with `held` locked: unlocks it, waits until `deadline` on the TimeSource's clock
  // (time_point::max(): for ever) or until wake(), and locks it again before it returns. May
  // return early; the caller looks again. Throws std::system_error when the system refuses
  // the wait.
  virtual void wait_until(std::unique_lock<std::mutex>& held, Clock::time_point deadline) = 0;
  // Ends the wait under way, or else the next one. Called with the mutex that the waiter
  // gives wait_until() locked, after changing what the waiter looks at.
  virtual void wake() noexcept = 0;
};

// What the scheduler reads the time from and sleeps on. The scheduler's own is real_time():
// Clock for due times, the steady clock for how long a run has gone on, and waits on Clock
// itself (a timerfd on CLOCK_BOOTTIME on Linux; on Windows a waitable timer on the system
// clock, looked at again at least hourly in case that clock was set back), so that a due
// time that passed while the machine slept ends the wait as soon as it wakes, and a thread
// with nothing due is not woken (on Windows: at most hourly). Tests pass one they move by
// hand. All members are thread-safe.
class TimeSource {
 public:
  virtual ~TimeSource() = default;
  virtual Clock::time_point now() const = 0;
  virtual std::chrono::steady_clock::time_point steady_now() const = 0;
  // A sleeper for one waiting thread. Throws std::system_error when the system has none to
  // give (out of descriptors or handles).
  virtual std::unique_ptr<Sleeper> sleeper() = 0;
};

// The real clock.
std::shared_ptr<TimeSource> real_time();

// Jobs run every `interval_minutes` (fractional allowed), each run on a new worker thread, and
// never two runs of one job at once. A job that falls due while it still runs skips that turn
// (reported each time) and is next due at the first multiple of its interval after the run
// has ended. An interval that is zero, negative, not a number or beyond MAX_INTERVAL_MINUTES
// makes a job that runs once, at its first run time, and never again. When a worker thread
// cannot be started, the failure is reported like a failed run and the job is tried again
// at its next due time.
//
// Thread contract: add() and set_next_run() before run(); shutdown() from any thread, any
// time. The scheduler owns its one lock; jobs run without it.
class Scheduler {
 public:
  // Without `start_thread` worker threads are std::threads; without `time`, real_time().
  // Throws std::system_error when `time` has no sleeper to give.
  explicit Scheduler(Reporter reporter, ThreadStarter start_thread = {},
                     std::shared_ptr<TimeSource> time = {});
  Scheduler(const Scheduler&) = delete;
  Scheduler& operator=(const Scheduler&) = delete;
  // Shuts down and waits for the runs under way.
  ~Scheduler();

  // Adds a job, first due one interval from now. Returns its index.
  std::size_t add(double interval_minutes, std::string description, std::function<void()> job);

  std::vector<JobInfo> jobs() const;
  void set_next_run(std::size_t job, Clock::time_point when);
  // When `job` is due next once the run under way ends, as the scheduler sets it then: a run
  // that has overlapped due times moves it to the first turn after the end; any other keeps
  // the due time set at its start. From the run itself, its next run time as it will be; for
  // a job not running, its next_run.
  Clock::time_point next_run_once_ended(std::size_t job) const;

  // Runs due jobs on worker threads until shutdown(); sleeps until the next due time (or, with
  // no job due ever, until shutdown). Returns at once when shutdown() came first.
  void run();

  // No job starts after this; run() returns. Runs under way go on. Idempotent.
  void shutdown();

  // Waits up to `timeout` of real time for the runs under way to end; true when none is left.
  bool wait_for_runs(Clock::duration timeout);

 private:
  struct State;
  std::shared_ptr<State> m_state;
};

// The schedule that runs now, for a stop asked from another thread at any moment, also
// before the schedule exists or after it has ended (shutdown() then does nothing).
// Thread-safe. (Under a lock rather than a std::atomic<std::shared_ptr>: libstdc++ 12 guards
// that with a lock bit in the pointer, which ThreadSanitizer does not see.)
class RunningSchedule {
 public:
  void set(std::shared_ptr<Scheduler> schedule);
  // Shuts the schedule set now down, if any.
  void shutdown() const;

 private:
  mutable std::mutex m_lock;
  std::shared_ptr<Scheduler> m_schedule;
};

}  // namespace scheduler
