// app/service_loop.h: start-up in its fixed order, the schedule, and the end of the service.
#pragma once

#include "app/config.h"

#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

namespace app {

// One service per configuration: the lock lies beside the configuration file.
inline const std::filesystem::path INSTANCE_LOCK_FILE = "../quillhold.lock";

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

// Counts this start of a version on probation (app/update/probation.h), with what that takes
// from the service: its instance lock, its log level, its installer, the alert of a revert
// from the configuration. The entry point's first step after the settings; throws nothing.
void count_start_on_probation(const std::vector<std::string>& cmd_args);

// Points in run() where a test form of the service takes over; the shipped program sets none.
struct ServiceHooks {
  // Right after a start-up update check that returned, before anything is scheduled.
  std::function<void()> after_startup_update_check;
};

// Sets the hooks for every later run(). Called before main() by a test form's own object
// (a static object's constructor); not thread-safe.
void set_service_hooks(ServiceHooks hooks);

// The log level that the configuration's LOG_LEVEL chooses: "DEBUG", "INFO" or "ERROR" send
// the records to "../backup.log" from now on, at that threshold; any other value changes
// nothing. Returns whether the records now go to the file. Throws config's failure when
// LOG_LEVEL is missing. Main thread, at start-up.
bool apply_log_level(const Json& config);

// Ends the service: no new job starts, running restic processes are asked to stop and are
// reaped, and run() returns 0. Safe from any thread, including the icon's thread (it never
// waits for anything) and before run() has reached its schedule (the schedule then ends as
// soon as it would start).
void end_application();

// Ends the process with exit status 0 once an installer has started its update script, in
// well under a second or two (the script then overwrites the running program): no job
// starts any more, running restic processes are asked to stop as on SIGTERM and get a
// moment to remove their locks (no job run is waited for, the calling one least of all),
// restic still running then is killed, the log is flushed and closed, and the process ends
// by _Exit: static destructors and exit handlers do not run under the threads that still
// use them. Never returns and throws nothing, so no caller can take the end for a failure.
// Any thread, also before the schedule exists.
[[noreturn]] void end_process_for_update();

}  // namespace app
