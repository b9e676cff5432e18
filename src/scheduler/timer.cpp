// scheduler/timer.cpp: a thread that sleeps until the time set, on a Sleeper of its TimeSource.
#include "scheduler/timer.h"

#include <mutex>
#include <thread>

namespace scheduler {

struct Timer::State {
  std::function<void()> fire;
  std::shared_ptr<TimeSource> time;
  std::unique_ptr<Sleeper> sleeper;  // of the timer's thread
  std::mutex lock;
  Clock::time_point at = Clock::time_point::max();
  bool stopping = false;
  std::thread thread;

  void run() {
    std::unique_lock<std::mutex> held(lock);
    while (!stopping) {
      if (at != Clock::time_point::max() && time->now() >= at) {
        at = Clock::time_point::max();
        held.unlock();
        fire();  // without the lock: it may set the next time
        held.lock();
        continue;
      }
      sleeper->wait_until(held, at);
    }
  }
};

Timer::Timer(std::function<void()> fire, std::shared_ptr<TimeSource> time)
    : m_state(std::make_shared<State>()) {
  m_state->fire = std::move(fire);
  m_state->time = time ? std::move(time) : real_time();
  m_state->sleeper = m_state->time->sleeper();
  m_state->thread = std::thread([state = m_state] { state->run(); });
}

Timer::~Timer() {
  {
    std::lock_guard<std::mutex> guard(m_state->lock);
    m_state->stopping = true;
    m_state->sleeper->wake();
  }
  m_state->thread.join();
}

void Timer::set_at(Clock::time_point when) {
  std::lock_guard<std::mutex> guard(m_state->lock);
  m_state->at = when;
  m_state->sleeper->wake();
}

}  // namespace scheduler
