// integration/service_harness.cpp: fork/exec of the built service with its output on pipes.
#include "integration/service_harness.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

// Runs the service as a child process and lets tests watch it from outside. The constructor forks
// and execs it with both output streams on pipes, and one reader thread per pipe appends what
// arrives to strings guarded by a shared mutex. Waiting calls poll those strings or the process
// state every 20 ms, so they need no signal from the readers. Once the child has been reaped its
// status is cached, and later waits answer from that. The free functions supply paths, a default
// repository record and process checks.
extern char** environ;

namespace testing_support {
namespace fs = std::filesystem;

fs::path main_binary() { return fs::path(QUILLHOLD_BINARY_DIR) / "src" / "main"; }
fs::path source_path(const std::string& relative) { return fs::path(QUILLHOLD_SOURCE_DIR) / relative; }
// canonical() throws when the directory does not exist, so a wrong source path fails here rather
// than in a later comparison.
std::string module_dir_line() { return fs::canonical(source_path("src/app")).string() + "\n"; }

nlohmann::ordered_json repo_record(const std::string& name, const std::string& url,
                                   const std::string& files) {
  // A list made up of pairs that each start with a string becomes a JSON object, and ordered_json
  // keeps the keys in this order.
  return {{"REPO_NAME", name},          {"REPO_URL", url},
          {"REPO_BACKEND", "LOCAL"},    {"RESTIC_PASSWORD", "test-password"},
          {"RESTIC_PACK_SIZE", "16"},   {"FILES_TO_BACKUP", files},
          {"EXCLUDE_FILES", ""},        {"BACKUP_INTERVAL", 60},
          {"AWS_ACCESS_KEY_ID", nullptr}, {"AWS_SECRET_ACCESS_KEY", nullptr},
          {"REST_USER", nullptr},       {"REST_PASSWORD", nullptr}};
}

namespace {

// Runs on a reader thread, owns `fd` and closes it at the end. The lock is taken only for the
// append, never during the blocking read, so a quiet service cannot hold up a test that looks at
// the text. End of file comes only when every process holding the write end has closed it,
// children of the service included.
void pump(int fd, std::mutex& lock, std::string& sink) {
  char buffer[65536];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    std::lock_guard<std::mutex> guard(lock);
    sink.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
}

}  // namespace

Service::Service(const fs::path& root, std::map<std::string, std::string> env,
                 std::vector<std::string> args, std::vector<std::string> launcher,
                 fs::path program)
    : m_root(root) {
  std::vector<std::string> env_entries;
  for (char** e = environ; *e; ++e) {
    std::string entry = *e;
    std::string key = entry.substr(0, entry.find('='));
    // restic's settings from the test's own environment must not reach the service.
    bool restic_setting = key.rfind("RESTIC_", 0) == 0 || key.rfind("AWS_", 0) == 0;
    // Inherited entries that `env` also sets are dropped, so each such key appears once, with the
    // test's value. A RESTIC_ or AWS_ variable passed in `env` still gets through, as the filter
    // covers inherited ones only.
    if (!env.count(key) && !restic_setting) env_entries.push_back(entry);
  }
  for (const auto& [k, v] : env) env_entries.push_back(k + "=" + v);
  std::vector<std::string> argv_strings = std::move(launcher);
  argv_strings.push_back(program.empty() ? main_binary().string() : program.string());
  argv_strings.insert(argv_strings.end(), args.begin(), args.end());
  // These arrays point into the strings above, which must not change or move before execve. All of
  // it is built before the fork because other threads may be running, and the child should then do
  // no more than plain system calls.
  std::vector<char*> argv, envp;
  for (auto& s : argv_strings) argv.push_back(s.data());
  argv.push_back(nullptr);
  for (auto& s : env_entries) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::string workdir = (root / "work").string();

  int out[2], err[2];
  // dup2 clears close-on-exec on descriptors 1 and 2, so the program keeps just those. A leftover
  // write end in it, or in another child started meanwhile, would delay end of file for the
  // readers.
  if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  m_pid = ::fork();
  if (m_pid == 0) {
    ::dup2(out[1], 1);
    ::dup2(err[1], 2);
    // Status 126 means the work directory could not be entered, 127 that the program could not be
    // executed.
    if (::chdir(workdir.c_str()) != 0) ::_exit(126);
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(out[1]);
  ::close(err[1]);
  // The parent's write ends are closed by now; otherwise the readers would never see end of file.
  m_out_reader = std::thread(pump, out[0], std::ref(m_lock), std::ref(m_out));
  m_err_reader = std::thread(pump, err[0], std::ref(m_lock), std::ref(m_err));
}

Service::~Service() {
  if (!m_exited) {
    ::kill(m_pid, SIGKILL);
    wait_exit(10s);
  }
  // wait_exit() leaves the readers unjoined when it times out. After these joins nothing else
  // writes the strings, so they are read below without the lock.
  if (m_out_reader.joinable()) m_out_reader.join();
  if (m_err_reader.joinable()) m_err_reader.join();
  // A failure's kind is its own short name in every record, never the program's internals.
  const fs::path log = m_root / "backup.log";
  const std::pair<std::string, std::string> outputs[] = {
      {"standard error", m_err}, {"backup.log", fs::exists(log) ? read_file(log) : ""}};
  for (const auto& [name, text] : outputs)
    for (const char* internal : {"_Nested_exception", "anonymous namespace"})
      if (text.find(internal) != std::string::npos)
        ADD_FAILURE() << "the service's " << name << " shows \"" << internal << "\":\n" << text;
}

bool Service::wait_for(const std::string& text, const std::string& stream,
                       std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  bool ended = false;
  while (std::chrono::steady_clock::now() < deadline) {
    {
      std::lock_guard<std::mutex> guard(m_lock);
      // The whole text collected so far is searched, so output from before the call counts too.
      if ((stream == "out" ? m_out : m_err).find(text) != std::string::npos) return true;
    }
    // A service that has ended writes nothing more: give its pipes a moment, then stop.
    if (!ended && (m_exited || !process_alive(m_pid))) {
      ended = true;
      // min() keeps the extra 200 ms from running past the caller's limit.
      deadline = std::min(deadline, std::chrono::steady_clock::now() + 200ms);
    }
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

bool Service::wait_stdout(const std::string& text, std::chrono::milliseconds limit) {
  return wait_for(text, "out", limit);
}
bool Service::wait_stderr(const std::string& text, std::chrono::milliseconds limit) {
  return wait_for(text, "err", limit);
}

std::string Service::out() {
  std::lock_guard<std::mutex> guard(m_lock);
  return m_out;
}
std::string Service::err() {
  std::lock_guard<std::mutex> guard(m_lock);
  return m_err;
}

void Service::signal(int sig) { ::kill(m_pid, sig); }

int Service::wait_exit(std::chrono::milliseconds limit) {
  // A reaped child cannot be waited for again, so repeated calls return the stored status.
  if (m_exited) return m_status;
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    int raw = 0;
    pid_t r = ::waitpid(m_pid, &raw, WNOHANG);
    if (r == m_pid) {
      m_exited = true;
      // Exit status 3 gives 3; death by SIGKILL gives -9.
      m_status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -WTERMSIG(raw);
      // Joining first means out() and err() are complete once this returns.
      if (m_out_reader.joinable()) m_out_reader.join();
      if (m_err_reader.joinable()) m_err_reader.join();
      return m_status;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      ::kill(m_pid, SIGKILL);
      ::waitpid(m_pid, &raw, 0);
      m_exited = true;
      // Outside both exit statuses (0 to 255) and negated signal numbers, so it cannot be mistaken
      // for either.
      m_status = -1000;
      return m_status;
    }
    std::this_thread::sleep_for(20ms);
  }
}

std::string this_host() {
  // Zero-filled and passed one byte short, so the name stays terminated even when cut off.
  char name[257] = {};
  gethostname(name, sizeof name - 1);
  return name;
}

std::size_t count(const std::string& text, const std::string& needle) {
  std::size_t n = 0;
  // Stepping by one character finds overlaps: "aa" occurs twice in "aaa".
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

bool process_alive(pid_t pid) {
  // Signal 0 delivers nothing and only checks that the process can be signalled. A zombie passes
  // this check, hence the look at its state below.
  if (::kill(pid, 0) != 0) return false;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  // The command name stands in parentheses and may itself contain ")", so the last one is used. In
  // "42 (a) b) Z 1" the state letter is two characters after it.
  auto close = text.rfind(')');
  return close == std::string::npos || close + 2 >= text.size() || text[close + 2] != 'Z';
}

bool wait_gone(pid_t pid, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (process_alive(pid) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(20ms);
  // Checked afresh, so a process that ended during the last sleep counts as gone.
  return !process_alive(pid);
}

std::string run_command(const std::string& command) {
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  // A pipe that cannot be opened gives an empty string, the same as a command that prints nothing;
  // the command's exit status is not reported either.
  if (!pipe) return out;
  char buffer[4096];
  while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
  ::pclose(pipe);
  return out;
}

}  // namespace testing_support
