// scheduler/manual_time.h: a TimeSource for tests that moves only when the test moves it.
#pragma once

#include "scheduler/scheduler.h"

#include <algorithm>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace scheduler {

// A clock that moves only when the test moves it, and wakes the threads sleeping on it when
// it does.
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
  std::unique_ptr<Sleeper> sleeper() override { return std::make_unique<ManualSleeper>(*this); }

  void advance(Clock::duration step) {
    std::vector<Waiter> waiters;
    {
      std::lock_guard<std::mutex> guard(m_lock);
      m_now += step;
      waiters = m_waiters;
    }
    // Under the waiter's own lock, so that the wake-up cannot fall between its look at the
    // time and its wait.
    for (const auto& [sleeper, lock] : waiters) {
      std::lock_guard<std::mutex> guard(*lock);
      sleeper->m_changed.notify_all();
    }
  }
  // Whether a thread sleeps on this clock.
  bool waited_on() const {
    std::lock_guard<std::mutex> guard(m_lock);
    return !m_waiters.empty();
  }

 private:
  // Its members other than m_time are guarded by the waiter's mutex.
  class ManualSleeper : public Sleeper {
   public:
    explicit ManualSleeper(ManualTime& time) : m_time(time) {}
    void wait_until(std::unique_lock<std::mutex>& held, Clock::time_point deadline) override {
      if (std::exchange(m_woken, false)) return;
      {
        std::lock_guard<std::mutex> guard(m_time.m_lock);
        if (m_time.m_now >= deadline) return;
        m_time.m_waiters.push_back({this, held.mutex()});
      }
      m_changed.wait(held);
      m_woken = false;
      std::lock_guard<std::mutex> guard(m_time.m_lock);
      m_time.m_waiters.erase(std::find(m_time.m_waiters.begin(), m_time.m_waiters.end(),
                                       Waiter{this, held.mutex()}));
    }
    void wake() noexcept override {
      m_woken = true;
      m_changed.notify_all();
    }

   private:
    friend class ManualTime;
    ManualTime& m_time;
    std::condition_variable m_changed;
    bool m_woken = false;
  };
  using Waiter = std::pair<ManualSleeper*, std::mutex*>;

  static constexpr Clock::time_point START = Clock::time_point(std::chrono::hours(24 * 365 * 50));
  mutable std::mutex m_lock;
  Clock::time_point m_now = START;
  std::vector<Waiter> m_waiters;
};

}  // namespace scheduler
