// scheduler/timer.h: one callback at a time that is set and moved, on a thread of its own.
#pragma once

#include "scheduler/scheduler.h"

#include <functional>
#include <memory>

namespace scheduler {

// Calls `fire` on a thread of its own once the time last given to set_at() has come, on
// Clock (so a time that passed while the machine slept fires as it wakes); until then the
// thread sleeps without waking. Throws std::system_error when the thread or its timer cannot
// be had.
// Each setting fires at most once; set_at() replaces the setting before it, time_point::max()
// sets none. `fire` may call set_at(); it must not throw.
//
// Thread contract: set_at() from any thread. The destructor waits for a `fire` under way and
// must not be called from it.
class Timer {
 public:
  explicit Timer(std::function<void()> fire, std::shared_ptr<TimeSource> time = {});
  Timer(const Timer&) = delete;
  Timer& operator=(const Timer&) = delete;
  ~Timer();

  void set_at(Clock::time_point when);

 private:
  struct State;
  std::shared_ptr<State> m_state;
};

}  // namespace scheduler
