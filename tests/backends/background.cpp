// backends/background.cpp: posix_spawn of helper processes and the /proc watch.
#include "backends/background.h"

#include "support/file_text.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <stdexcept>

// Starts programs with posix_spawnp, collects their output in files and reads /proc to see what
// runs below a given process. Background and run() both go through spawn(): the first keeps the
// pid until the process is reaped, the second waits for the end and returns status and output.
// ChildWatch calls descendants() from its own thread and gathers command lines in a set that a
// mutex guards.
extern char** environ;

namespace backends {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Entries of `extra` replace inherited ones of the same name, so no variable of `extra` appears
// twice.
std::vector<std::string> environment_with(const Env& extra) {
  std::vector<std::string> entries;
  for (char** e = environ; *e; ++e) {
    std::string entry = *e;
    if (!extra.count(entry.substr(0, entry.find('=')))) entries.push_back(entry);
  }
  for (const auto& [k, v] : extra) entries.push_back(k + "=" + v);
  return entries;
}

pid_t spawn(const std::vector<std::string>& argv, const Env& env, const fs::path& log) {
  std::vector<std::string> env_entries = environment_with(env);
  // Both arrays only point into `argv` and `env_entries`, which must therefore outlive the
  // posix_spawnp call.
  std::vector<char*> args, envp;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  for (auto& e : env_entries) envp.push_back(e.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  // Comes after the open of descriptor 1, so that both streams share one open file and keep their
  // order.
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) throw std::runtime_error("cannot start " + argv[0]);
  return pid;
}

// Exit status 3 gives 3, death by SIGKILL gives -9. `raw` must come from a process that has ended.
int decode(int raw) { return WIFEXITED(raw) ? WEXITSTATUS(raw) : -WTERMSIG(raw); }

}  // namespace

// at(0) throws on an empty `argv` before spawn() would use its first element.
Background::Background(const std::vector<std::string>& argv, const fs::path& log,
                       const Env& env)
    : m_name(argv.at(0)), m_log(log), m_pid(spawn(argv, env, log)) {}

Background::~Background() { stop(); }

void Background::stop() {
  // Nothing to do once the process is reaped: its pid may by then belong to another process.
  if (m_pid <= 0) return;
  ::kill(m_pid, SIGTERM);
  int raw = 0;
  for (int i = 0; i < 1000; ++i) {
    if (::waitpid(m_pid, &raw, WNOHANG) == m_pid) {
      m_pid = -1;
      return;
    }
    std::this_thread::sleep_for(10ms);
  }
  ::kill(m_pid, SIGKILL);
  ::waitpid(m_pid, &raw, 0);
  m_pid = -1;
}

std::string Background::log() const { return test_support::read_file(m_log); }

void Background::wait_log(const std::string& text, std::chrono::seconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (log().find(text) != std::string::npos) return;
    int raw = 0;
    if (m_pid > 0 && ::waitpid(m_pid, &raw, WNOHANG) == m_pid) {
      // Already reaped by the waitpid above, so a later stop() must not signal this pid.
      m_pid = -1;
      throw std::runtime_error(m_name + " ended (" + std::to_string(decode(raw)) + "): " + log());
    }
    std::this_thread::sleep_for(50ms);
  }
  throw std::runtime_error(m_name + " did not say '" + text + "': " + log());
}

Result run(const std::vector<std::string>& argv, const Env& env) {
  char pattern[] = "/tmp/quillhold-run-XXXXXX";
  int fd = ::mkstemp(pattern);
  if (fd < 0) throw std::runtime_error("mkstemp");
  ::close(fd);
  // Output goes to a file instead of a pipe, so a talkative child cannot block while this waits
  // for its end.
  pid_t pid = spawn(argv, env, pattern);
  int raw = 0;
  ::waitpid(pid, &raw, 0);
  Result result{decode(raw), test_support::read_file(pattern)};
  ::unlink(pattern);
  return result;
}

Result restic(const std::vector<std::string>& args, const Env& env) {
  std::vector<std::string> argv = {"/usr/bin/restic"};
  argv.insert(argv.end(), args.begin(), args.end());
  return run(argv, env);
}

std::pair<int, int> restic_release() {
  std::string text = run({"/usr/bin/restic", "version"}).output;  // "restic 0.14.0 compiled ..."
  // Text that does not match leaves {0, 0}, which compares lower than any real release.
  int major = 0, minor = 0;
  std::sscanf(text.c_str(), "restic %d.%d", &major, &minor);
  return {major, minor};
}

std::vector<pid_t> descendants(pid_t root) {
  std::map<pid_t, pid_t> parent;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string stat = test_support::read_file(entry.path() / "stat");
    // The program name in parentheses may itself hold blanks or ')', so parsing starts after the
    // last one: "42 (a) b) S 7" yields state S and parent 7.
    auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    int ppid = 0;
    char state = 0;
    if (std::sscanf(stat.c_str() + close + 1, " %c %d", &state, &ppid) == 2)
      parent[std::stoi(name)] = ppid;
  }
  std::vector<pid_t> found;
  std::set<pid_t> below = {root};
  // Repeats until a pass adds nothing, because the map is ordered by pid and a child can have a
  // lower pid than its parent. `root` itself is not in the result.
  for (bool grew = true; grew;) {
    grew = false;
    for (const auto& [pid, ppid] : parent)
      if (below.count(ppid) && below.insert(pid).second) {
        found.push_back(pid);
        grew = true;
      }
  }
  return found;
}

// m_thread is the last member declared, so the lock, the set and the stop flag exist before the
// thread uses them.
ChildWatch::ChildWatch(pid_t root)
    : m_root(root), m_thread([this] {
        while (!m_stop) {
          sample();
          std::this_thread::sleep_for(10ms);
        }
      }) {}

ChildWatch::~ChildWatch() {
  m_stop = true;
  m_thread.join();
}

void ChildWatch::sample() {
  for (pid_t pid : descendants(m_root)) {
    std::string raw = test_support::read_file("/proc/" + std::to_string(pid) + "/cmdline");
    // Empty for a process that is gone or a zombie.
    if (raw.empty()) continue;
    std::string line;
    // Each argument ends in a NUL, so the line ends in a blank too.
    for (char c : raw) line += c == '\0' ? ' ' : c;
    std::lock_guard<std::mutex> guard(m_lock);
    m_command_lines.insert(line);
  }
}

std::set<std::string> ChildWatch::command_lines() {
  std::lock_guard<std::mutex> guard(m_lock);
  return m_command_lines;
}

}  // namespace backends
