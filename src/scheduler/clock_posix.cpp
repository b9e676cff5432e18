// scheduler/clock_posix.cpp: the clock of due times on Linux, CLOCK_BOOTTIME, which counts
// while the machine is suspended (CLOCK_MONOTONIC stops then).
#include "scheduler/scheduler.h"

#include <time.h>

namespace scheduler {

Clock::time_point Clock::now() noexcept {
  timespec ts{};
  clock_gettime(CLOCK_BOOTTIME, &ts);
  return time_point(std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec));
}

}  // namespace scheduler
