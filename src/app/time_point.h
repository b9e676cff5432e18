// app/time_point.h: the wall-clock time that the state file, the alerts and the status files
// keep and compare.
#pragma once

#include <chrono>

namespace app {

using TimePoint = std::chrono::system_clock::time_point;

// `at` as whole seconds since the epoch, the form the files keep a time in, and back.
inline long long unix_seconds(TimePoint at) {
  return std::chrono::duration_cast<std::chrono::seconds>(at.time_since_epoch()).count();
}
inline TimePoint from_unix_seconds(long long seconds) {
  return TimePoint(std::chrono::seconds(seconds));
}

}  // namespace app
