// integration/service_harness.h: runs the built service in a scratch directory, the way an
// administrator deploys it: <dir>/work is the working directory, <dir>/config.json its
// configuration, <dir>/work/quillhold_linux_64 its restic.
#pragma once

#include "support/file_text.h"
#include "support/scratch_dir.h"

#include <chrono>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>
#include <sys/types.h>

namespace testing_support {

using namespace std::chrono_literals;

// A scratch directory removed at the end of the test, with an empty work/ in it.
class ScratchDir : public test_support::ScratchDir {
 public:
  ScratchDir() { std::filesystem::create_directories(path() / "work"); }
};

// The built binaries and source fixtures.
std::filesystem::path main_binary();
std::filesystem::path source_path(const std::string& relative);
// The first line the development build writes: its module directory, the source tree's
// src/app (links resolved), and a line end.
std::string module_dir_line();

using test_support::read_file;
using test_support::write_file;

// A repository record with every key, for a LOCAL repository; tests change what they need.
nlohmann::ordered_json repo_record(const std::string& name, const std::string& url,
                                   const std::string& files);

// A running service. Its standard output and standard error are collected on threads.
class Service {
 public:
  // Starts `program` (default: the built `main`) in `root`/work with `args`, the test's
  // environment plus `env`. A non-empty `launcher` (an argument list whose first element is
  // an absolute path) is run instead, with the program and `args` appended to it.
  Service(const std::filesystem::path& root, std::map<std::string, std::string> env = {},
          std::vector<std::string> args = {}, std::vector<std::string> launcher = {},
          std::filesystem::path program = {});
  // Kills a service that is still running. Fails the test when its standard error or
  // <root>/backup.log names a failure by the program's internals (std::_Nested_exception,
  // an anonymous namespace).
  ~Service();

  // Waits until standard output (or error) holds `text`; false after `limit`.
  bool wait_stdout(const std::string& text, std::chrono::milliseconds limit = 60s);
  bool wait_stderr(const std::string& text, std::chrono::milliseconds limit = 60s);
  std::string out();
  std::string err();

  void signal(int sig);
  // Waits for the service to end and returns its exit status (negated signal); -1000 when it
  // is still running after `limit` (it is then killed).
  int wait_exit(std::chrono::milliseconds limit = 60s);
  pid_t pid() const { return m_pid; }

 private:
  bool wait_for(const std::string& text, const std::string& stream, std::chrono::milliseconds limit);
  std::filesystem::path m_root;
  pid_t m_pid = -1;
  int m_status = 0;
  bool m_exited = false;
  std::mutex m_lock;
  std::string m_out, m_err;
  std::thread m_out_reader, m_err_reader;
};

// This machine's host name, as restic writes it into the snapshots it makes here.
std::string this_host();

// How often `needle` occurs in `text` (overlapping occurrences counted).
std::size_t count(const std::string& text, const std::string& needle);

// Whether a process with this id is still alive (not a zombie).
bool process_alive(pid_t pid);

// Waits up to `limit` until the process `pid` is no longer alive; whether it has gone.
bool wait_gone(pid_t pid, std::chrono::milliseconds limit = 5s);

// What the shell command `command` writes to standard output (popen).
std::string run_command(const std::string& command);

}  // namespace testing_support
