// tests/fakes/fake_restic_windows.cpp: the restic stand-in of the Windows service tests,
// built as a Windows program and installed as quillhold_windows_64.exe. Each repository
// URL names a folder of %FAKE_RESTIC_DIR%. The stand-in records each call there
// (call-N.args: the arguments one a line; call-N.env: the RESTIC_*/AWS_* variables;
// call-N.pid; call-N.priority: "below_normal" or "normal", its priority class) and plays the
// files found there: "stdout" and "stderr" are written out,
// "exit" holds the exit status of the backup and "unlock_exit" that of the unlock. With a
// file "wait" it waits after its output until Ctrl+C or Ctrl+Break reaches it, then writes
// call-N.stopped and exits with 130, as restic does when interrupted.
#include <windows.h>
#include <shellapi.h>

#include <fcntl.h>
#include <io.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

std::string utf8(std::wstring_view wide) {
  int n = ::WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), nullptr, 0,
                                nullptr, nullptr);
  std::string text(static_cast<std::size_t>(n > 0 ? n : 0), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), text.data(), n,
                        nullptr, nullptr);
  return text;
}

std::vector<std::string> arguments() {
  int count = 0;
  wchar_t** wide = ::CommandLineToArgvW(::GetCommandLineW(), &count);
  std::vector<std::string> args;
  for (int i = 0; i < count; ++i) args.push_back(utf8(wide[i]));
  ::LocalFree(wide);
  return args;
}

std::string read_file(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

int status_from(const fs::path& file) {
  std::string text = read_file(file);
  return text.empty() ? 0 : std::stoi(text);
}

void write_file(const fs::path& file, const std::string& text) {
  std::ofstream(file, std::ios::binary) << text;
}

std::string recorded_environment() {
  std::vector<std::string> lines;
  wchar_t* block = ::GetEnvironmentStringsW();
  for (const wchar_t* entry = block; *entry; entry += wcslen(entry) + 1) {
    std::string line = utf8(entry);
    if (line.rfind("RESTIC_", 0) == 0 || line.rfind("AWS_", 0) == 0) lines.push_back(line);
  }
  ::FreeEnvironmentStringsW(block);
  std::sort(lines.begin(), lines.end());
  std::string text;
  for (const auto& line : lines) text += line + "\n";
  return text;
}

HANDLE stop_event = nullptr;

BOOL WINAPI on_console_event(DWORD event) {
  if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT) return FALSE;
  ::SetEvent(stop_event);
  return TRUE;
}

}  // namespace

int main() {
  std::vector<std::string> args = arguments();
  if (args.size() < 4) return 2;
  const wchar_t* base = _wgetenv(L"FAKE_RESTIC_DIR");
  if (!base) return 3;
  const std::string& url = args[1] == "-r" ? args[2] : args[3];
  const fs::path dir = fs::path(base) / fs::u8path(url);
  fs::create_directories(dir);
  int n = 0;
  while (fs::exists(dir / ("call-" + std::to_string(n) + ".args"))) ++n;
  const std::string call = "call-" + std::to_string(n);
  std::string listed;
  for (std::size_t i = 1; i < args.size(); ++i) listed += args[i] + "\n";
  write_file(dir / (call + ".env"), recorded_environment());
  const DWORD priority = ::GetPriorityClass(::GetCurrentProcess());
  write_file(dir / (call + ".priority"),
             priority == BELOW_NORMAL_PRIORITY_CLASS ? "below_normal\n"
             : priority == NORMAL_PRIORITY_CLASS     ? "normal\n"
                                                     : std::to_string(priority) + "\n");
  // The arguments and then the process id come last: a test that waits for either finds the
  // call's records before it.
  write_file(dir / (call + ".args"), listed);
  write_file(dir / (call + ".pid"), std::to_string(::GetCurrentProcessId()) + "\n");
  if (args[3] == "unlock") return status_from(dir / "unlock_exit");

  stop_event = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  // As restic (Go) does: a handler for both events, Ctrl+C left as the parent set it (off
  // in a process group of its own).
  ::SetConsoleCtrlHandler(on_console_event, TRUE);
  // Restic writes its JSON lines with bare line feeds.
  ::_setmode(::_fileno(stdout), _O_BINARY);
  std::string err = read_file(dir / "stderr"), out = read_file(dir / "stdout");
  std::fwrite(err.data(), 1, err.size(), stderr);
  std::fflush(stderr);
  std::fwrite(out.data(), 1, out.size(), stdout);
  std::fflush(stdout);
  if (fs::exists(dir / "wait")) {
    ::WaitForSingleObject(stop_event, 120000);
    write_file(dir / (call + ".stopped"), "stopped\n");
    return 130;
  }
  return status_from(dir / "exit");
}
