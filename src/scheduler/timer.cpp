// scheduler/timer.cpp: a thread that sleeps until the time set, on the TimeSource's waits.
#include "scheduler/timer.h"

#include <condition_variable>
#include <mutex>
#include <thread>

namespace scheduler {

struct Timer::State {
  std::function<void()> fire;
  std::shared_ptr<TimeSource> time;
  std::mutex lock;
  std::condition_variable changed;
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
      time->wait_until(changed, held, at);
    }
  }
};

Timer::Timer(std::function<void()> fire, std::shared_ptr<TimeSource> time)
    : m_state(std::make_shared<State>()) {
  m_state->fire = std::move(fire);
  m_state->time = time ? std::move(time) : real_time();
  m_state->thread = std::thread([state = m_state] { state->run(); });
}

Timer::~Timer() {
  {
    std::lock_guard<std::mutex> guard(m_state->lock);
    m_state->stopping = true;
    m_state->changed.notify_all();
  }
  m_state->thread.join();
}

void Timer::set_at(Clock::time_point when) {
  std::lock_guard<std::mutex> guard(m_state->lock);
  m_state->at = when;
  m_state->changed.notify_all();
}

}  // namespace scheduler
