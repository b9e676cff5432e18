// backends/background.h: helper processes of the backend tests (servers, restic itself) and
// a watch over the command lines of the service's children.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace backends {

using Env = std::map<std::string, std::string>;

// A process started in the background with its output appended to `log`; the destructor
// stops it (SIGTERM, then SIGKILL after 10 s) and reaps it. Move-less, as it owns a pid.
class Background {
 public:
  Background(const std::vector<std::string>& argv, const std::filesystem::path& log,
             const Env& env = {});
  ~Background();
  Background(const Background&) = delete;
  Background& operator=(const Background&) = delete;

  pid_t pid() const { return m_pid; }
  // Waits until the log holds `text`; throws std::runtime_error naming the program and
  // quoting the log when the process ends first or `limit` passes.
  void wait_log(const std::string& text, std::chrono::seconds limit = std::chrono::seconds(60));
  std::string log() const;
  void stop();

 private:
  std::string m_name;
  std::filesystem::path m_log;
  pid_t m_pid = -1;
};

struct Result {
  int status = -1;     // exit status, or the negated signal
  std::string output;  // standard output and standard error together
};

// Runs `argv` to its end with the test's environment plus `env`.
Result run(const std::vector<std::string>& argv, const Env& env = {});

// restic `args` with `env` (RESTIC_PASSWORD and the backend's settings).
Result restic(const std::vector<std::string>& args, const Env& env);

// The release of the installed restic as {major, minor}.
std::pair<int, int> restic_release();

// Samples, every 10 ms until destroyed, the command lines of every process below `root`
// (children, grandchildren).
class ChildWatch {
 public:
  explicit ChildWatch(pid_t root);
  ~ChildWatch();

  // Each command line seen, arguments joined by blanks.
  std::set<std::string> command_lines();

 private:
  void sample();
  pid_t m_root;
  std::mutex m_lock;
  std::set<std::string> m_command_lines;
  std::atomic<bool> m_stop{false};
  std::thread m_thread;
};

// The process ids below `root`.
std::vector<pid_t> descendants(pid_t root);

}  // namespace backends
