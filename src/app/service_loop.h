// app/service_loop.h: start-up in its fixed order, the schedule, and the end of the service.
#pragma once

#include <stdexcept>
#include <string>
#include <vector>

namespace app {

// Thrown by run() when another service holds the lock of the same configuration.
class AlreadyRunning : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The service's main operation: takes the configuration's lock (one service per
// configuration, "../quillhold.lock"; AlreadyRunning when another holds it), loads the
// configuration, applies the log level, runs the
// start-up update check, builds the schedule and runs it on the calling thread until the
// service is ended (end_application, SIGTERM, SIGINT). Returns the process exit status.
// A start-up failure escapes as an exception.
int run(const std::vector<std::string>& cmd_args);

// Ends the service: no new job starts, running restic processes are asked to stop and are
// reaped, and run() returns 0. Safe from any thread, including the icon's thread (it never
// waits for anything) and before run() has reached its schedule (the schedule then ends as
// soon as it would start).
void end_application();

}  // namespace app
