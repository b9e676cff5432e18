// scheduler/clock_windows.cpp: the clock of due times on Windows, the interrupt time, which
// counts while the machine sleeps or hibernates (the "unbiased" interrupt time does not).
#include "scheduler/scheduler.h"

#include <windows.h>

namespace scheduler {

Clock::time_point Clock::now() noexcept {
  // Milliseconds since the start of the system, sleep included.
  return time_point(std::chrono::milliseconds(GetTickCount64()));
}

}  // namespace scheduler
