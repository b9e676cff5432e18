// scheduler/manual_time.h: a TimeSource for tests that moves only when the test moves it.
#pragma once

#include "scheduler/scheduler.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <utility>
#include <vector>

namespace scheduler {

// A clock that moves only when the test moves it, and wakes the scheduler when it does.
class ManualTime : public TimeSource {
 public:
  Clock::time_point now() const override {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_now;
  }
  std::chrono::steady_clock::time_point steady_now() const override {
    std::lock_guard<std::mutex> guard(m_lock);
    return std::chrono::steady_clock::time_point() + (m_now - START);
  }
  void wait_until(std::condition_variable& changed, std::unique_lock<std::mutex>& held,
                  Clock::time_point deadline) override {
    {
      std::lock_guard<std::mutex> guard(m_lock);
      if (m_now >= deadline) return;
      m_waiters.push_back({&changed, held.mutex()});
    }
    changed.wait(held);
    std::lock_guard<std::mutex> guard(m_lock);
    m_waiters.erase(std::find(m_waiters.begin(), m_waiters.end(),
                              Waiter{&changed, held.mutex()}));
  }

  void advance(Clock::duration step) {
    std::vector<Waiter> waiters;
    {
      std::lock_guard<std::mutex> guard(m_lock);
      m_now += step;
      waiters = m_waiters;
    }
    // Under the waiter's own lock, so that the wake-up cannot fall between its look at the
    // time and its wait.
    for (const auto& [changed, lock] : waiters) {
      std::lock_guard<std::mutex> guard(*lock);
      changed->notify_all();
    }
  }
  // Whether the scheduler sleeps on this clock.
  bool waited_on() const {
    std::lock_guard<std::mutex> guard(m_lock);
    return !m_waiters.empty();
  }

 private:
  using Waiter = std::pair<std::condition_variable*, std::mutex*>;
  static constexpr Clock::time_point START = Clock::time_point(std::chrono::hours(24 * 365 * 50));
  mutable std::mutex m_lock;
  Clock::time_point m_now = START;
  std::vector<Waiter> m_waiters;
};

}  // namespace scheduler
