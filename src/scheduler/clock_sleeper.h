// scheduler/clock_sleeper.h: the real clock's waits, on Clock itself. Defined in
// clock_posix.cpp / clock_windows.cpp; only the scheduler's own files include it.
#pragma once

#include "scheduler/scheduler.h"

#include <memory>

namespace scheduler {

// A Sleeper whose deadlines are on Clock and count while the machine sleeps: a deadline
// that passed during a suspend ends the wait on waking. Throws std::system_error when the
// system has no timer or wake-up object to give.
std::unique_ptr<Sleeper> clock_sleeper();

}  // namespace scheduler
