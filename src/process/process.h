// process/process.h: child processes started from an argument list (never through a
// shell), each with an environment of its own, their output on pipes, and their end.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace process {

class Error : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A child that was not started because stop_all() has been called: the service is ending.
class Stopping : public Error {
 public:
  using Error::Error;
};

// Orders environment names as the system compares them: byte for byte on POSIX, without
// regard to the case of ASCII letters on Windows (where "Path" and "PATH" are one variable).
struct EnvironmentNameLess {
  bool operator()(const std::string& a, const std::string& b) const;
};

using Environment = std::map<std::string, std::string, EnvironmentNameLess>;

// The service's own environment as it is now. The service never writes its environment, so
// this may be called from any thread.
Environment current_environment();

// The longest piece of a standard-error line that on_error_line is given at once.
inline constexpr std::size_t MAX_ERROR_PIECE = 64 * 1024;

struct Spec {
  std::vector<std::string> argv;  // argv[0] is the program, a path relative to the working
                                  // directory or absolute; no PATH search
  Environment env;                // the child's whole environment
  bool capture_output = false;    // standard output and standard error on pipes; otherwise
                                  // the child shares the service's own
  // With capture_output: called with each line of standard error (without its line end),
  // on the thread that reads or waits. Must not throw. A line of MAX_ERROR_PIECE bytes or
  // more comes in pieces of that size and a last, shorter one (possibly empty): `line_ends`
  // is false for every piece but the last.
  std::function<void(std::string_view line, bool line_ends)> on_error_line;
  // Windows process-creation flags (CREATE_NEW_CONSOLE, ...), added to those the facility
  // sets itself; ignored on POSIX.
  std::uint32_t creation_flags = 0;
  // The child at low priority, which what it starts inherits: on POSIX the lowest CPU
  // priority (nice 19) and the idle I/O class, set in the child before it runs the program
  // (a failure there is a failure to start); on Windows the below-normal priority class
  // (background mode is one a process can only enter itself).
  bool low_priority = false;
  // With capture_output: standard output goes into the pipe of standard error, so that the
  // lines of both reach on_error_line in the order written (and wait_for() reads them while
  // it waits); read_output() then finds the end at once.
  bool merge_output = false;
};

// A running child. Move-only. Not thread-safe: one thread reads and waits. stop_all() may be
// called from any thread at any time.
class Child {
 public:
  // Starts the child. Throws Error naming argv[0] and the reason when it cannot be started,
  // Stopping when stop_all() has been called.
  static Child start(const Spec& spec);

  Child(Child&&) noexcept;
  Child& operator=(Child&&) noexcept;
  // A child that is still running is killed and reaped: no child outlives its owner.
  ~Child();

  // Reads what standard output holds next into `buffer`, blocking until there is some;
  // returns 0 at the end of the output. Standard error is drained meanwhile. Needs
  // capture_output. Throws Error on a read failure.
  std::size_t read_output(char* buffer, std::size_t size);

  // True when read_output would return at once (data or end of output waiting).
  bool output_pending();

  // Waits until the child has exited, draining standard error meanwhile, and returns its
  // exit status: the exit code, or the negated signal number when a signal ended it.
  // Repeatable: later calls return the same status.
  int wait();

  // Waits up to `timeout` for the child to exit, draining standard error meanwhile: its exit
  // status as wait() gives it, or nullopt when it is still running then (the child is left
  // as it is; the destructor kills and reaps it).
  std::optional<int> wait_for(std::chrono::milliseconds timeout);

  // Closes the pipes (the child sees a broken pipe if it writes on).
  void close_pipes();

 private:
  struct Impl;
  explicit Child(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> m_impl;
};

// Asks every running child started through this facility to stop, the way a user at a
// terminal would (an interrupt to its process group on POSIX, Ctrl+Break to its process
// group on the shared console on Windows); restic answers by removing its locks and
// exiting. Refuses to start any further child. Returns at once. Thread-safe and idempotent.
// A child without the service's console (Windows) is not reached: kill_all() ends it.
void stop_all();

// Kills every running child outright. For children that did not answer stop_all().
void kill_all();

// Waits up to `timeout` until every child started through Child::start has exited (reaped
// by its owner or not). True when none is running any more. Thread-safe.
bool wait_all_ended(std::chrono::milliseconds timeout);

// Starts `argv` (argv[0] the program, no shell, no PATH search) as a child that outlives the
// service, for an installer's script that replaces it: it inherits the service's working
// directory, environment and standard streams, runs in a process group of its own (on POSIX
// also a session), gets no signal when the service or the thread that started it ends, is
// outside the service's job object (Windows), is never reached by stop_all() or kill_all(),
// and is not waited for. `creation_flags` are Windows process-creation flags (for example
// CREATE_NEW_CONSOLE); ignored on POSIX. Returns once the program has been started. Throws
// Error naming argv[0] when it cannot be started, also after stop_all(). Thread-safe.
void start_detached(const std::vector<std::string>& argv, std::uint32_t creation_flags = 0);

// Runs `on_stop` on a thread of its own each time the service is asked from outside to end:
// SIGTERM or SIGINT on POSIX; Ctrl+C, Ctrl+Break, closing the console, logoff or shutdown
// on Windows. `on_stop` may block, and should until the service has wound down: after a
// console close, logoff or shutdown Windows ends the process as soon as it returns (and
// after a few seconds in any case). Call once, on the main thread, before any other thread
// exists (on POSIX it blocks those signals in every thread created afterwards).
void watch_stop_requests(std::function<void()> on_stop);

}  // namespace process
