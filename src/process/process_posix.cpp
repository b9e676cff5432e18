// process/process_posix.cpp: children by fork and execve, output by poll, ends by pidfd.
#include "process/process.h"

#include "files/fd.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <mutex>
#include <set>
#include <thread>
#include <utility>

extern char** environ;

namespace process {
namespace {

// Longest standard-error line passed on in one piece; a flood without line ends is split.

std::string errno_text(int err) { return std::strerror(err); }

using files::Fd;

struct Pipe {
  Fd read, write;
};

Pipe make_pipe() {
  int fds[2];
  // Close-on-exec, so that a child started by another thread never inherits our ends and
  // keeps a pipe open after its own child has exited.
  if (::pipe2(fds, O_CLOEXEC) != 0) throw Error("Pipe kann nicht angelegt werden: " + errno_text(errno));
  return {Fd(fds[0]), Fd(fds[1])};
}

// Every child that is running, by process id (which is also its process group id), so that
// the end of the service can reach them all.
struct Registry {
  std::mutex lock;
  std::set<pid_t> running;
  bool stopping = false;
};

Registry& registry() {
  static Registry r;
  return r;
}

void signal_child(pid_t pid, int sig) {
  ::kill(-pid, sig);  // the whole group: restic's own helpers (ssh, rclone) too
  ::kill(pid, sig);   // in case the child has not made its group yet
}

std::vector<char*> c_strings(std::vector<std::string>& strings) {
  std::vector<char*> result;
  for (auto& s : strings) result.push_back(s.data());
  result.push_back(nullptr);
  return result;
}

// The lowest CPU priority, and the idle I/O class of ioprio_set(2) (class 3, level 0).
constexpr int LOW_NICE = 19;
constexpr int IOPRIO_WHO_PROCESS = 1;
constexpr int IOPRIO_IDLE = 3 << 13;

// In the child between fork and exec: only async-signal-safe calls.
[[noreturn]] void exec_child(char** argv, char** envp, int out, int err, int report,
                             bool low_priority) {
  ::setpgid(0, 0);
  // The child dies with the service, even when the service is killed outright.
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  ::sigaction(SIGPIPE, &dfl, nullptr);
  if (low_priority && (::setpriority(PRIO_PROCESS, 0, LOW_NICE) != 0 ||
                       ::syscall(SYS_ioprio_set, IOPRIO_WHO_PROCESS, 0, IOPRIO_IDLE) != 0))
    goto fail;
  if (out >= 0 && ::dup2(out, STDOUT_FILENO) < 0) goto fail;
  if (err >= 0 && ::dup2(err, STDERR_FILENO) < 0) goto fail;
  ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
  ::execve(argv[0], argv, envp);
fail:
  int code = errno;
  [[maybe_unused]] auto n = ::write(report, &code, sizeof code);
  ::_exit(127);
}

// In the intermediate child of start_detached: forks the program's process and exits, so
// that the program is orphaned at once and the system's reaper, not the service, waits for
// it. Both this process and the program report a failure's errno on `report`.
[[noreturn]] void launch_detached(char** argv, int report) {
  pid_t pid = ::_Fork();
  if (pid < 0) {
    int code = errno;
    [[maybe_unused]] auto n = ::write(report, &code, sizeof code);
    ::_exit(127);
  }
  if (pid > 0) ::_exit(0);
  // A session and process group of its own: signals meant for the service's group or
  // terminal do not reach it, and nothing the service does to its children's groups does.
  ::setsid();
  // fork() clears the parent-death signal; say so explicitly all the same.
  ::prctl(PR_SET_PDEATHSIG, 0);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  // Signals the service ignores (SIGPIPE) would stay ignored across exec.
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig)
    if (sig != SIGKILL && sig != SIGSTOP) ::sigaction(sig, &dfl, nullptr);
  ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
  ::execve(argv[0], argv, environ);
  int code = errno;
  [[maybe_unused]] auto n = ::write(report, &code, sizeof code);
  ::_exit(127);
}

int decode_status(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return -WTERMSIG(status);
  return -1;
}

}  // namespace

bool EnvironmentNameLess::operator()(const std::string& a, const std::string& b) const {
  return a < b;
}

Environment current_environment() {
  Environment env;
  for (char** entry = environ; entry && *entry; ++entry) {
    std::string_view text(*entry);
    auto eq = text.find('=');
    if (eq == std::string_view::npos || eq == 0) continue;
    env.emplace(std::string(text.substr(0, eq)), std::string(text.substr(eq + 1)));
  }
  return env;
}

struct Child::Impl {
  pid_t pid = -1;
  Fd pidfd, out, err;
  std::function<void(std::string_view, bool)> on_error_line;
  std::string error_partial;
  bool reaped = false;
  int status = 0;

  ~Impl() {
    if (!reaped && pid > 0) {
      signal_child(pid, SIGKILL);
      reap(0);
    }
  }

  // Forgets the child in the registry before reaping it, so that its id cannot be reused by
  // an unrelated process while stop_all() may still signal it.
  void reap(int options) {
    {
      std::lock_guard<std::mutex> guard(registry().lock);
      registry().running.erase(pid);
    }
    int raw = 0;
    while (::waitpid(pid, &raw, options) < 0 && errno == EINTR) {
    }
    status = decode_status(raw);
    reaped = true;
  }

  void emit_error_line(std::string_view line, bool line_ends = true) {
    if (line_ends && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (on_error_line) on_error_line(line, line_ends);
  }

  // A line that ended in this read, in pieces of at most MAX_ERROR_PIECE: its start may
  // have waited below that size for the rest, which then came with its line feed.
  void emit_whole_error_line(std::string_view line) {
    while (line.size() > MAX_ERROR_PIECE) {
      emit_error_line(line.substr(0, MAX_ERROR_PIECE), false);
      line.remove_prefix(MAX_ERROR_PIECE);
    }
    emit_error_line(line);
  }

  // Reads what standard error holds; false at its end.
  bool drain_error() {
    char buffer[16384];
    ssize_t n = ::read(err.get(), buffer, sizeof buffer);
    if (n < 0) return errno == EINTR || errno == EAGAIN;
    if (n == 0) {
      if (!error_partial.empty()) emit_error_line(error_partial);
      error_partial.clear();
      err.reset();
      return false;
    }
    error_partial.append(buffer, static_cast<std::size_t>(n));
    std::size_t start = 0;
    for (std::size_t nl; (nl = error_partial.find('\n', start)) != std::string::npos;
         start = nl + 1)
      emit_whole_error_line(std::string_view(error_partial).substr(start, nl - start));
    error_partial.erase(0, start);
    while (error_partial.size() >= MAX_ERROR_PIECE) {
      emit_error_line(std::string_view(error_partial).substr(0, MAX_ERROR_PIECE), false);
      error_partial.erase(0, MAX_ERROR_PIECE);
    }
    return true;
  }

  // Waits until `fd` is readable, draining standard error meanwhile.
  void poll_with_error(int fd) {
    for (;;) {
      pollfd fds[2] = {{fd, POLLIN, 0}, {err.get(), POLLIN, 0}};
      int count = err.get() >= 0 ? 2 : 1;
      int n = ::poll(fds, static_cast<nfds_t>(count), -1);
      if (n < 0) {
        if (errno == EINTR) continue;
        throw Error("Warten auf die Ausgabe von Prozess " + std::to_string(pid) + " fehlgeschlagen: " +
                    errno_text(errno));
      }
      if (count == 2 && fds[1].revents) drain_error();
      if (fds[0].revents) return;
    }
  }
};

Child::Child(std::unique_ptr<Impl> impl) : m_impl(std::move(impl)) {}
Child::Child(Child&&) noexcept = default;
Child& Child::operator=(Child&&) noexcept = default;
Child::~Child() = default;

Child Child::start(const Spec& spec) {
  if (spec.argv.empty()) throw Error("ein Prozess ohne Programmnamen kann nicht gestartet werden");
  const std::string& program = spec.argv.front();
  std::vector<std::string> args = spec.argv;
  std::vector<std::string> env_entries;
  for (const auto& [key, value] : spec.env) env_entries.push_back(key + "=" + value);
  std::vector<char*> argv = c_strings(args), envp = c_strings(env_entries);

  Pipe out, err, report = make_pipe();
  if (spec.capture_output) {
    if (!spec.merge_output) out = make_pipe();
    err = make_pipe();
  }
  // Merged, the child's standard output is the write end of the error pipe.
  const int child_out = spec.capture_output && spec.merge_output ? err.write.get() : out.write.get();

  auto impl = std::make_unique<Impl>();
  impl->on_error_line = spec.on_error_line;
  {
    // Held across fork, so that stop_all() either refuses this child or finds it.
    std::lock_guard<std::mutex> guard(registry().lock);
    if (registry().stopping) throw Stopping(program + " kann nicht gestartet werden: der Dienst wird beendet");
    pid_t pid = ::fork();
    if (pid < 0) throw Error(program + " kann nicht gestartet werden: " + errno_text(errno));
    if (pid == 0)
      exec_child(argv.data(), envp.data(), child_out, err.write.get(), report.write.get(),
                 spec.low_priority);
    ::setpgid(pid, pid);
    impl->pid = pid;
    registry().running.insert(pid);
  }
  report.write.reset();
  out.write.reset();
  err.write.reset();

  int code = 0;
  ssize_t n;
  while ((n = ::read(report.read.get(), &code, sizeof code)) < 0 && errno == EINTR) {
  }
  if (n == sizeof code) {
    impl->reap(0);
    throw Error(program + " kann nicht gestartet werden: " + errno_text(code));
  }
  // glibc 2.36 declares pidfd_open without C linkage; the system call is the same.
  impl->pidfd = Fd(static_cast<int>(::syscall(SYS_pidfd_open, impl->pid, 0)));
  impl->out = std::move(out.read);
  impl->err = std::move(err.read);
  return Child(std::move(impl));
}

std::size_t Child::read_output(char* buffer, std::size_t size) {
  Impl& c = *m_impl;
  if (c.out.get() < 0) return 0;
  for (;;) {
    c.poll_with_error(c.out.get());
    ssize_t n = ::read(c.out.get(), buffer, size);
    if (n > 0) return static_cast<std::size_t>(n);
    if (n == 0) {
      c.out.reset();
      return 0;
    }
    if (errno != EINTR && errno != EAGAIN)
      throw Error("Ausgabe von Prozess " + std::to_string(c.pid) + " kann nicht gelesen werden: " +
                  errno_text(errno));
  }
}

bool Child::output_pending() {
  Impl& c = *m_impl;
  if (c.out.get() < 0) return true;
  pollfd fd{c.out.get(), POLLIN, 0};
  return ::poll(&fd, 1, 0) > 0;
}

int Child::wait() {
  Impl& c = *m_impl;
  if (c.reaped) return c.status;
  // Until the child has exited it stays in the registry, where stop_all() and kill_all()
  // reach it; also a child without pipes (restic's unlock), and one that closed its
  // standard error early.
  if (c.pidfd.get() >= 0) {
    for (;;) {
      pollfd fds[2] = {{c.pidfd.get(), POLLIN, 0}, {c.err.get(), POLLIN, 0}};
      nfds_t count = c.err.get() >= 0 ? 2 : 1;
      if (::poll(fds, count, -1) < 0) {
        if (errno == EINTR) continue;
        break;
      }
      if (fds[0].revents) break;
      if (count == 2 && fds[1].revents && !c.drain_error()) c.err.reset();
    }
  }
  c.reap(0);
  // What the child wrote to standard error before it exited; a descendant that still holds
  // the pipe open must not hold us here.
  while (c.err.get() >= 0) {
    pollfd fd{c.err.get(), POLLIN, 0};
    if (::poll(&fd, 1, 0) <= 0 || !c.drain_error()) break;
  }
  return c.status;
}

std::optional<int> Child::wait_for(std::chrono::milliseconds timeout) {
  Impl& c = *m_impl;
  if (c.reaped) return c.status;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // Without a pidfd (an old kernel) the exit is looked for between short waits.
    siginfo_t info{};
    if (c.pidfd.get() < 0 &&
        ::waitid(P_PID, static_cast<id_t>(c.pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
        info.si_pid == c.pid)
      break;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd fds[2] = {{c.pidfd.get(), POLLIN, 0}, {c.err.get(), POLLIN, 0}};
    const int wait_ms = static_cast<int>(
        std::min<long long>(left.count(), c.pidfd.get() < 0 ? 10 : 60'000));
    const int n = ::poll(fds, 2, wait_ms);
    if (n < 0 && errno != EINTR) break;  // wait() below then blocks as it always does
    if (n <= 0) continue;
    if (fds[0].revents) break;
    if (fds[1].revents && !c.drain_error()) c.err.reset();
  }
  return wait();
}

void Child::close_pipes() {
  m_impl->out.reset();
  m_impl->err.reset();
}

void stop_all() {
  std::lock_guard<std::mutex> guard(registry().lock);
  registry().stopping = true;
  for (pid_t pid : registry().running) signal_child(pid, SIGINT);
}

void kill_all() {
  std::lock_guard<std::mutex> guard(registry().lock);
  registry().stopping = true;
  for (pid_t pid : registry().running) signal_child(pid, SIGKILL);
}

bool wait_all_ended(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    {
      // Under the lock no listed child has been reaped (owners forget a child before they
      // reap it), so its id still names it.
      std::lock_guard<std::mutex> guard(registry().lock);
      bool any_running = false;
      for (pid_t pid : registry().running) {
        siginfo_t info{};
        if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
            info.si_pid == 0) {
          any_running = true;
          break;
        }
      }
      if (!any_running) return true;
    }
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

void start_detached(const std::vector<std::string>& argv_in, std::uint32_t /*creation_flags*/) {
  if (argv_in.empty()) throw Error("cannot start a process without a program name");
  const std::string& program = argv_in.front();
  std::vector<std::string> args = argv_in;
  std::vector<char*> argv = c_strings(args);
  Pipe report = make_pipe();
  pid_t middle;
  {
    std::lock_guard<std::mutex> guard(registry().lock);
    if (registry().stopping) throw Error("cannot start " + program + ": the service is ending");
    middle = ::fork();
    if (middle < 0) throw Error("cannot start " + program + ": " + errno_text(errno));
    if (middle == 0) launch_detached(argv.data(), report.write.get());
  }
  report.write.reset();
  int raw = 0;
  while (::waitpid(middle, &raw, 0) < 0 && errno == EINTR) {
  }
  // The pipe closes on the program's exec; a number on it is the reason it failed.
  int code = 0;
  ssize_t n;
  while ((n = ::read(report.read.get(), &code, sizeof code)) < 0 && errno == EINTR) {
  }
  if (n == sizeof code) throw Error("cannot start " + program + ": " + errno_text(code));
  if (!WIFEXITED(raw) || WEXITSTATUS(raw) != 0)
    throw Error("cannot start " + program + ": the intermediate process failed");
}

void watch_stop_requests(std::function<void()> on_stop) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
  // A reader of our standard output that went away must not end the service.
  ::signal(SIGPIPE, SIG_IGN);
  std::thread([set, on_stop = std::move(on_stop)] {
    for (;;) {
      int sig = 0;
      if (::sigwait(&set, &sig) == 0) on_stop();
    }
  }).detach();
}

}  // namespace process
