// process/process_windows.cpp: children by CreateProcessW, output by overlapped reads on
// named pipes, each child (and whatever it starts) held in a job object of its own.
#include "process/process.h"

#include "files/handle_windows.h"

#include <windows.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <set>
#include <thread>
#include <utility>
#include <vector>

namespace process {
namespace {

using files::Handle;

constexpr DWORD PIPE_BUFFER = 64 * 1024;

std::wstring to_wide(std::string_view text) {
  if (text.empty()) return {};
  int n = ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  if (n <= 0) throw Error("not UTF-8 text: " + std::string(text));
  std::wstring wide(static_cast<std::size_t>(n), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), wide.data(), n);
  return wide;
}

std::string to_utf8(std::wstring_view wide) {
  if (wide.empty()) return {};
  int n = ::WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), nullptr, 0,
                                nullptr, nullptr);
  std::string text(static_cast<std::size_t>(std::max(n, 0)), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), text.data(), n,
                        nullptr, nullptr);
  return text;
}

std::string error_text(DWORD code) {
  wchar_t* buffer = nullptr;
  DWORD n = ::FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                 FORMAT_MESSAGE_IGNORE_INSERTS,
                             nullptr, code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  std::string text = n ? to_utf8(std::wstring_view(buffer, n)) : "";
  if (buffer) ::LocalFree(buffer);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == '.'))
    text.pop_back();
  return text.empty() ? "error " + std::to_string(code) : text;
}

// Our end of a child's output pipe, read with overlapped I/O so that standard output,
// standard error and the child's end can be waited for together.
class PipeReader {
 public:
  PipeReader() = default;
  PipeReader(const PipeReader&) = delete;
  PipeReader& operator=(const PipeReader&) = delete;
  ~PipeReader() { close(); }

  void open(Handle pipe) {
    m_pipe = std::move(pipe);
    m_event = Handle(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
    if (!m_event) throw Error("cannot create an event: " + error_text(::GetLastError()));
    m_eof = false;
  }
  bool is_open() const { return static_cast<bool>(m_pipe); }
  bool at_end() const { return !m_pipe || m_eof; }
  HANDLE event() const { return m_event.get(); }

  // Starts a read unless one is under way or data is waiting to be taken.
  void arm() {
    if (at_end() || m_pending || m_ready) return;
    m_overlapped = {};
    m_overlapped.hEvent = m_event.get();
    ::ResetEvent(m_event.get());
    if (::ReadFile(m_pipe.get(), m_buffer, sizeof m_buffer, nullptr, &m_overlapped) ||
        ::GetLastError() == ERROR_IO_PENDING) {
      m_pending = true;
    } else {
      finish_read(::GetLastError());
    }
  }

  // After the event fired (or to poll, with wait false): collects the read's result.
  // True when data or the end is waiting to be taken.
  bool collect(bool wait) {
    if (m_pending) {
      DWORD got = 0;
      if (!::GetOverlappedResult(m_pipe.get(), &m_overlapped, &got, wait ? TRUE : FALSE)) {
        DWORD code = ::GetLastError();
        if (code == ERROR_IO_INCOMPLETE) return false;
        m_pending = false;
        finish_read(code);
      } else {
        m_pending = false;
        m_ready = got;
        m_taken = 0;
        if (got == 0) arm();  // a zero-byte message; read on
      }
    }
    return m_ready > m_taken || m_eof;
  }

  // Takes up to `size` waiting bytes; 0 at the end.
  std::size_t take(char* out, std::size_t size) {
    std::size_t n = std::min(size, m_ready - m_taken);
    std::memcpy(out, m_buffer + m_taken, n);
    m_taken += n;
    if (m_taken == m_ready) m_ready = m_taken = 0;
    return n;
  }

  void close() {
    if (m_pending) {
      ::CancelIoEx(m_pipe.get(), &m_overlapped);
      DWORD got = 0;
      ::GetOverlappedResult(m_pipe.get(), &m_overlapped, &got, TRUE);
      m_pending = false;
    }
    m_pipe.reset();
    m_ready = m_taken = 0;
  }

 private:
  void finish_read(DWORD code) {
    // A broken pipe is the end of the output; any other failure ends it as well, and the
    // child's exit status then tells what happened.
    (void)code;
    m_eof = true;
  }

  Handle m_pipe, m_event;
  OVERLAPPED m_overlapped{};
  char m_buffer[16384];
  std::size_t m_ready = 0, m_taken = 0;
  bool m_pending = false, m_eof = true;
};

// A pipe whose read end is ours (overlapped) and whose write end the child inherits.
std::pair<Handle, Handle> make_pipe() {
  static std::atomic<unsigned> counter{0};
  std::wstring name = L"\\\\.\\pipe\\quillhold-" + std::to_wstring(::GetCurrentProcessId()) +
                      L"-" + std::to_wstring(counter++);
  Handle read(::CreateNamedPipeW(name.c_str(),
                                 PIPE_ACCESS_INBOUND | FILE_FLAG_OVERLAPPED |
                                     FILE_FLAG_FIRST_PIPE_INSTANCE,
                                 PIPE_TYPE_BYTE | PIPE_WAIT, 1, PIPE_BUFFER, PIPE_BUFFER, 0,
                                 nullptr));
  if (!read) throw Error("cannot create a pipe: " + error_text(::GetLastError()));
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  Handle write(::CreateFileW(name.c_str(), GENERIC_WRITE, 0, &inherit, OPEN_EXISTING,
                             FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!write) throw Error("cannot open a pipe: " + error_text(::GetLastError()));
  return {std::move(read), std::move(write)};
}

Handle inheritable_copy(HANDLE h) {
  HANDLE copy = nullptr;
  if (!h || h == INVALID_HANDLE_VALUE) return {};
  if (!::DuplicateHandle(::GetCurrentProcess(), h, ::GetCurrentProcess(), &copy, 0, TRUE,
                         DUPLICATE_SAME_ACCESS))
    return {};
  return Handle(copy);
}

Handle null_device() {
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  return Handle(::CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                              &inherit, OPEN_EXISTING, 0, nullptr));
}

// One argument as the C runtime's command-line parser (and CommandLineToArgvW) splits it
// back: quoted when it holds white space or a quote or is empty; backslashes are literal
// except before a quote, where they are doubled, and the quote is escaped.
void append_quoted(std::wstring& line, const std::wstring& arg) {
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
    line += arg;
    return;
  }
  line += L'"';
  std::size_t backslashes = 0;
  for (wchar_t c : arg) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    line.append(c == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
    backslashes = 0;
    line += c;
  }
  line.append(backslashes * 2, L'\\');
  line += L'"';
}

std::wstring command_line(const std::vector<std::string>& argv) {
  std::wstring line;
  for (const auto& arg : argv) {
    if (!line.empty()) line += L' ';
    append_quoted(line, to_wide(arg));
  }
  return line;
}

// The program's file: a name without an extension gets ".exe", as the system's own search
// would add it. No search path: the name is relative to the working directory or absolute.
std::wstring program_file(const std::string& program) {
  std::wstring wide = to_wide(program);
  std::size_t name = wide.find_last_of(L"\\/");
  name = name == std::wstring::npos ? 0 : name + 1;
  if (wide.find(L'.', name) == std::wstring::npos) wide += L".exe";
  return wide;
}

// The environment block: NAME=value strings in UTF-16, sorted by name without regard to
// case (the map's order already), ending with an empty string.
std::wstring environment_block(const Environment& env) {
  std::wstring block;
  for (const auto& [name, value] : env) {
    if (name.empty() || name.find('=') != std::string::npos || name.find('\0') != std::string::npos ||
        value.find('\0') != std::string::npos)
      throw Error("invalid environment variable name or value: " + name);
    block += to_wide(name) + L"=" + to_wide(value);
    block += L'\0';
  }
  if (block.empty()) block += L'\0';
  block += L'\0';
  return block;
}

// A job object that kills what is in it when its last handle closes: the child and every
// process it starts end with their Child, and with the service when the service is killed.
Handle make_job() {
  Handle job(::CreateJobObjectW(nullptr, nullptr));
  if (!job) throw Error("cannot create a job object: " + error_text(::GetLastError()));
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
  limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
  if (!::SetInformationJobObject(job.get(), JobObjectExtendedLimitInformation, &limits,
                                 sizeof limits))
    throw Error("cannot set up a job object: " + error_text(::GetLastError()));
  return job;
}

struct Running {
  HANDLE job;
  DWORD pid;
  bool operator<(const Running& other) const { return pid < other.pid; }
};

struct Registry {
  std::mutex lock;
  std::set<Running> running;
  bool stopping = false;
};

Registry& registry() {
  static Registry r;
  return r;
}

}  // namespace

bool EnvironmentNameLess::operator()(const std::string& a, const std::string& b) const {
  auto fold = [](unsigned char c) { return c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c; };
  return std::lexicographical_compare(
      a.begin(), a.end(), b.begin(), b.end(),
      [&](char x, char y) { return fold(static_cast<unsigned char>(x)) < fold(static_cast<unsigned char>(y)); });
}

Environment current_environment() {
  Environment env;
  wchar_t* block = ::GetEnvironmentStringsW();
  if (!block) return env;
  for (const wchar_t* entry = block; *entry; entry += std::wcslen(entry) + 1) {
    std::wstring_view text(entry);
    // Names start after a leading '=' (the hidden per-drive directories "=C:=C:\...").
    auto eq = text.find(L'=', 1);
    if (eq == std::wstring_view::npos || text.front() == L'=') continue;
    env.emplace(to_utf8(text.substr(0, eq)), to_utf8(text.substr(eq + 1)));
  }
  ::FreeEnvironmentStringsW(block);
  return env;
}

struct Child::Impl {
  DWORD pid = 0;
  Handle process, job;
  PipeReader out, err;
  std::function<void(std::string_view, bool)> on_error_line;
  std::string error_partial;
  bool reaped = false;
  int status = 0;

  ~Impl() {
    out.close();
    err.close();
    if (reaped || !process) return;
    forget();
    ::TerminateJobObject(job.get(), 1);
    ::WaitForSingleObject(process.get(), 5000);
  }

  void forget() {
    std::lock_guard<std::mutex> guard(registry().lock);
    registry().running.erase({job.get(), pid});
  }

  void reap() {
    forget();
    DWORD code = 0;
    ::GetExitCodeProcess(process.get(), &code);
    status = static_cast<int>(code);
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

  // Passes on what standard error holds (after err.collect() said there is something);
  // false at its end.
  bool drain_error() {
    char buffer[16384];
    while (std::size_t n = err.take(buffer, sizeof buffer)) error_partial.append(buffer, n);
    std::size_t start = 0;
    for (std::size_t nl; (nl = error_partial.find('\n', start)) != std::string::npos;
         start = nl + 1)
      emit_whole_error_line(std::string_view(error_partial).substr(start, nl - start));
    error_partial.erase(0, start);
    while (error_partial.size() >= MAX_ERROR_PIECE) {
      emit_error_line(std::string_view(error_partial).substr(0, MAX_ERROR_PIECE), false);
      error_partial.erase(0, MAX_ERROR_PIECE);
    }
    if (err.at_end()) {
      if (!error_partial.empty()) emit_error_line(error_partial);
      error_partial.clear();
      err.close();
      return false;
    }
    err.arm();
    return true;
  }

  // Waits for `primary` (an event or the process), passing standard error on meanwhile.
  // Waits until `primary` is signalled, passing standard error on meanwhile; false when
  // `timeout` (if any) passed first.
  bool wait_with_error(HANDLE primary,
                       std::optional<std::chrono::milliseconds> timeout = std::nullopt) {
    const auto deadline =
        std::chrono::steady_clock::now() + timeout.value_or(std::chrono::milliseconds(0));
    for (;;) {
      DWORD wait_ms = INFINITE;
      if (timeout) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        wait_ms = static_cast<DWORD>(std::clamp<long long>(left.count(), 0, 60'000));
      }
      err.arm();
      HANDLE handles[2] = {primary, err.event()};
      DWORD count = err.is_open() && !err.at_end() ? 2 : 1;
      DWORD which = ::WaitForMultipleObjects(count, handles, FALSE, wait_ms);
      if (which == WAIT_OBJECT_0 + 1) {
        if (err.collect(false)) drain_error();
        continue;
      }
      if (which == WAIT_OBJECT_0) return true;
      if (which == WAIT_TIMEOUT) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        continue;
      }
      throw Error("cannot wait for process " + std::to_string(pid) + ": " +
                  error_text(::GetLastError()));
    }
  }
};

Child::Child(std::unique_ptr<Impl> impl) : m_impl(std::move(impl)) {}
Child::Child(Child&&) noexcept = default;
Child& Child::operator=(Child&&) noexcept = default;
Child::~Child() = default;

namespace {

struct StartedProcess {
  Handle process, thread;
  DWORD pid = 0;
};

// Only the given handles are inherited, whatever else in the service is inheritable (the
// sockets of a mail being sent on another thread, for one).
class InheritOnly {
 public:
  explicit InheritOnly(std::vector<HANDLE> handles) : m_handles(std::move(handles)) {
    SIZE_T size = 0;
    ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    m_storage.resize(size);
    auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(m_storage.data());
    if (!::InitializeProcThreadAttributeList(list, 1, 0, &size))
      throw Error("cannot prepare a process start: " + error_text(::GetLastError()));
    m_list = list;
    if (!::UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, m_handles.data(),
                                     m_handles.size() * sizeof(HANDLE), nullptr, nullptr))
      throw Error("cannot prepare a process start: " + error_text(::GetLastError()));
  }
  InheritOnly(const InheritOnly&) = delete;
  InheritOnly& operator=(const InheritOnly&) = delete;
  ~InheritOnly() {
    if (m_list) ::DeleteProcThreadAttributeList(m_list);
  }
  LPPROC_THREAD_ATTRIBUTE_LIST get() const { return m_list; }

 private:
  std::vector<HANDLE> m_handles;
  std::vector<char> m_storage;
  LPPROC_THREAD_ATTRIBUTE_LIST m_list = nullptr;
};

StartedProcess create_process(const Spec& spec, DWORD flags, HANDLE in, HANDLE out, HANDLE err) {
  std::wstring application = program_file(spec.argv.front());
  std::wstring line = command_line(spec.argv);
  std::wstring env = environment_block(spec.env);
  STARTUPINFOEXW startup{};
  startup.StartupInfo.cb = sizeof startup;
  std::vector<HANDLE> inherited;
  for (HANDLE h : {in, out, err})
    if (h) inherited.push_back(h);
  std::unique_ptr<InheritOnly> only;
  if (!inherited.empty()) {
    startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    startup.StartupInfo.hStdInput = in;
    startup.StartupInfo.hStdOutput = out;
    startup.StartupInfo.hStdError = err;
    only = std::make_unique<InheritOnly>(inherited);
    startup.lpAttributeList = only->get();
    flags |= EXTENDED_STARTUPINFO_PRESENT;
  }
  PROCESS_INFORMATION info{};
  flags |= CREATE_UNICODE_ENVIRONMENT;
  if (!::CreateProcessW(application.c_str(), line.data(), nullptr, nullptr, only ? TRUE : FALSE,
                        flags, env.data(), nullptr, &startup.StartupInfo, &info))
    throw Error("cannot start " + spec.argv.front() + ": " + error_text(::GetLastError()));
  return {Handle(info.hProcess), Handle(info.hThread), info.dwProcessId};
}

}  // namespace

Child Child::start(const Spec& spec) {
  if (spec.argv.empty()) throw Error("cannot start a process without a program name");
  auto impl = std::make_unique<Impl>();
  impl->on_error_line = spec.on_error_line;
  impl->job = make_job();
  // Held across the start, so that stop_all() either refuses this child or finds it, and so
  // that no child started by another thread inherits the inheritable ends made here.
  std::lock_guard<std::mutex> guard(registry().lock);
  if (registry().stopping)
    throw Stopping(spec.argv.front() + " kann nicht gestartet werden: der Dienst wird beendet");
  Handle in, out_write, err_write;
  if (spec.capture_output) {
    auto [err_read, err_w] = make_pipe();
    impl->err.open(std::move(err_read));
    err_write = std::move(err_w);
    if (spec.merge_output) {
      // A handle of its own to the same pipe: each inherited handle is listed once.
      out_write = inheritable_copy(err_write.get());
      if (!out_write) throw Error("cannot start " + spec.argv.front() + ": no pipe handle");
    } else {
      auto [out_read, out_w] = make_pipe();
      impl->out.open(std::move(out_read));
      out_write = std::move(out_w);
    }
    in = null_device();
  } else {
    in = inheritable_copy(::GetStdHandle(STD_INPUT_HANDLE));
    out_write = inheritable_copy(::GetStdHandle(STD_OUTPUT_HANDLE));
    err_write = inheritable_copy(::GetStdHandle(STD_ERROR_HANDLE));
  }
  // A process group of its own, so that Ctrl+Break can be sent to it alone (stop_all);
  // suspended until it is in its job.
  DWORD flags = spec.creation_flags | CREATE_NEW_PROCESS_GROUP | CREATE_SUSPENDED;
  if (spec.low_priority) flags |= BELOW_NORMAL_PRIORITY_CLASS;
  StartedProcess started = create_process(spec, flags, in.get(), out_write.get(), err_write.get());
  // Set on the handle as well, before the child runs: not every system takes the class from
  // the creation flags.
  if (spec.low_priority &&
      !::SetPriorityClass(started.process.get(), BELOW_NORMAL_PRIORITY_CLASS)) {
    DWORD code = ::GetLastError();
    ::TerminateProcess(started.process.get(), 1);
    throw Error("cannot start " + spec.argv.front() + ": no lower priority: " + error_text(code));
  }
  if (!::AssignProcessToJobObject(impl->job.get(), started.process.get())) {
    DWORD code = ::GetLastError();
    ::TerminateProcess(started.process.get(), 1);
    throw Error("cannot start " + spec.argv.front() + ": no job object: " + error_text(code));
  }
  ::ResumeThread(started.thread.get());
  impl->pid = started.pid;
  impl->process = std::move(started.process);
  registry().running.insert({impl->job.get(), impl->pid});
  return Child(std::move(impl));
}

std::size_t Child::read_output(char* buffer, std::size_t size) {
  Impl& c = *m_impl;
  if (!c.out.is_open()) return 0;
  for (;;) {
    c.out.arm();
    if (c.out.collect(false)) {
      std::size_t n = c.out.take(buffer, size);
      if (n == 0) c.out.close();
      return n;
    }
    c.wait_with_error(c.out.event());
  }
}

bool Child::output_pending() {
  Impl& c = *m_impl;
  if (!c.out.is_open()) return true;
  c.out.arm();
  return c.out.collect(false);
}

int Child::wait() {
  Impl& c = *m_impl;
  if (c.reaped) return c.status;
  c.wait_with_error(c.process.get());
  c.reap();
  // What the child wrote to standard error before it exited; a descendant that still holds
  // the pipe open must not hold us here.
  while (c.err.is_open()) {
    c.err.arm();
    if (!c.err.collect(false) &&
        (::WaitForSingleObject(c.err.event(), 200) != WAIT_OBJECT_0 || !c.err.collect(false)))
      break;
    if (!c.drain_error()) break;
  }
  return c.status;
}

std::optional<int> Child::wait_for(std::chrono::milliseconds timeout) {
  Impl& c = *m_impl;
  if (c.reaped) return c.status;
  if (!c.wait_with_error(c.process.get(), timeout)) return std::nullopt;
  return wait();
}

void Child::close_pipes() {
  m_impl->out.close();
  m_impl->err.close();
}

void start_detached(const std::vector<std::string>& argv, std::uint32_t creation_flags) {
  if (argv.empty()) throw Error("cannot start a process without a program name");
  Spec spec;
  spec.argv = argv;
  spec.env = current_environment();
  std::lock_guard<std::mutex> guard(registry().lock);
  if (registry().stopping) throw Error("cannot start " + argv.front() + ": the service is ending");
  // Out of any job the service runs in, where that job allows it, so that the child
  // outlives the service; a group of its own, so that the service's Ctrl+C passes it by.
  DWORD flags = creation_flags | CREATE_NEW_PROCESS_GROUP;
  try {
    create_process(spec, flags | CREATE_BREAKAWAY_FROM_JOB, nullptr, nullptr, nullptr);
  } catch (const Error&) {
    create_process(spec, flags, nullptr, nullptr, nullptr);
  }
}

bool wait_all_ended(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    bool any_running = false;
    {
      std::lock_guard<std::mutex> guard(registry().lock);
      for (const Running& child : registry().running) {
        JOBOBJECT_BASIC_ACCOUNTING_INFORMATION info{};
        if (::QueryInformationJobObject(child.job, JobObjectBasicAccountingInformation, &info,
                                        sizeof info, nullptr) &&
            info.ActiveProcesses > 0)
          any_running = true;
      }
    }
    if (!any_running) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

void stop_all() {
  std::lock_guard<std::mutex> guard(registry().lock);
  registry().stopping = true;
  // The process id of a child started with CREATE_NEW_PROCESS_GROUP is its group's id.
  for (const Running& child : registry().running)
    ::GenerateConsoleCtrlEvent(CTRL_BREAK_EVENT, child.pid);
}

void kill_all() {
  std::lock_guard<std::mutex> guard(registry().lock);
  registry().stopping = true;
  for (const Running& child : registry().running) ::TerminateJobObject(child.job, 1);
}

namespace {

std::function<void()>& stop_callback() {
  static std::function<void()> callback;
  return callback;
}

BOOL WINAPI on_console_event(DWORD event) {
  switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      // Runs on a thread the system made for this event; the process may end under it.
      stop_callback()();
      return TRUE;
    default:
      return FALSE;
  }
}

}  // namespace

void watch_stop_requests(std::function<void()> on_stop) {
  stop_callback() = std::move(on_stop);
  ::SetConsoleCtrlHandler(on_console_event, TRUE);
}

}  // namespace process
