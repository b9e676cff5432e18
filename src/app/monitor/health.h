// app/monitor/health.h: what is known of a record's health, as the alerts keep it (across
// starts, in the state file) and the status files show it.
#pragma once

#include "app/time_point.h"

#include <optional>

namespace app {

struct RecordHealth {
  bool overdue = false;                   // no backup made for longer than the record's limit
  std::optional<TimePoint> last_success;  // the end of the last backup made
};

}  // namespace app
