// app/time_point.h: the wall-clock time that the state file, the alerts and the status files
// keep and compare.
#pragma once

#include <chrono>

namespace app {

using TimePoint = std::chrono::system_clock::time_point;

}  // namespace app
