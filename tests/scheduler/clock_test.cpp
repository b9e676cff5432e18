// Tests of the real clock's waits: a deadline ends them, passed or to come, and so does a
// wake-up from another thread, given before the wait or during it.
#include "scheduler/scheduler.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

namespace scheduler {
namespace {

using namespace std::chrono_literals;

// Ends a wait that hangs, so that the test fails instead of hanging; the bound is only
// against a hang. Finished with `lock` unlocked.
class Watchdog {
 public:
  Watchdog(Sleeper& sleeper, std::mutex& lock)
      : m_thread([this, s = &sleeper, l = &lock] {
          std::unique_lock<std::mutex> own(m_own);
          if (m_done.wait_for(own, 20s, [&] { return m_finished; })) return;
          std::lock_guard<std::mutex> guard(*l);
          m_fired = true;
          s->wake();
        }) {}
  ~Watchdog() { finish(); }
  // Whether it had to end a wait.
  bool fired() const { return m_fired; }
  bool finish() {
    {
      std::lock_guard<std::mutex> guard(m_own);
      m_finished = true;
    }
    m_done.notify_all();
    if (m_thread.joinable()) m_thread.join();
    return m_fired;
  }

 private:
  std::mutex m_own;
  std::condition_variable m_done;
  bool m_finished = false;
  std::atomic<bool> m_fired{false};
  std::thread m_thread;
};

TEST(ClockSleeper, DeadlinesEndTheWait) {
  const struct {
    const char* name;
    Clock::time_point deadline;
  } cases[] = {
      {"a moment ago", Clock::now() - 1ms},
      {"the clock's start", Clock::time_point()},
      {"long before it", Clock::time_point::min()},
      {"soon", Clock::now() + 30ms},
  };
  auto sleeper = real_time()->sleeper();
  std::mutex lock;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Watchdog watchdog(*sleeper, lock);
    std::unique_lock<std::mutex> held(lock);
    // Waits at least once, a deadline already past included; and as a caller does, looks
    // again after a wait that ended early.
    do {
      sleeper->wait_until(held, c.deadline);
    } while (Clock::now() < c.deadline && !watchdog.fired());
    EXPECT_TRUE(held.owns_lock());
    held.unlock();
    EXPECT_FALSE(watchdog.finish()) << "only the watchdog ended the wait";
  }
}

TEST(ClockSleeper, WakeEndsTheWaitUnderWayOrTheNextOne) {
  const struct {
    const char* name;
    Clock::time_point deadline;
  } cases[] = {
      {"for ever", Clock::time_point::max()},
      {"until tomorrow", Clock::now() + 24h},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto sleeper = real_time()->sleeper();
    std::mutex lock;
    bool changed = false;
    std::unique_lock<std::mutex> held(lock);
    // Given before the wait, with the lock held as the contract asks.
    sleeper->wake();
    {
      Watchdog watchdog(*sleeper, lock);
      sleeper->wait_until(held, c.deadline);
      held.unlock();
      EXPECT_FALSE(watchdog.finish()) << "a wake-up before the wait was lost";
      held.lock();
    }
    // Given during the wait, from another thread.
    {
      Watchdog watchdog(*sleeper, lock);
      std::thread waker([&] {
        std::lock_guard<std::mutex> guard(lock);
        changed = true;
        sleeper->wake();
      });
      while (!changed) sleeper->wait_until(held, c.deadline);
      held.unlock();
      waker.join();
      EXPECT_FALSE(watchdog.finish()) << "a wake-up during the wait was lost";
    }
  }
}

}  // namespace
}  // namespace scheduler
