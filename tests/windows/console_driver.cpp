// tests/windows/console_driver.cpp: runs a program on this console (sharing its standard
// handles) and sends the console's events to it on request, as a user at the console
// would press Ctrl+C or Ctrl+Break.
//
// Usage: console_driver.exe [--set NAME=VALUE]... GO_FILE PROGRAM [ARGUMENTS...]
// --set gives the program an environment variable that wine would otherwise take from its
// registry (ProgramFiles, PROGRAMDATA, TEMP).
// When GO_FILE appears, its text ("ctrl-c" or "ctrl-break") names the event to send to every
// process on the console; the file is then removed. Exits with the program's exit status.
#include <windows.h>

#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

namespace {

BOOL WINAPI ignore(DWORD) { return TRUE; }  // the driver itself outlives every event

std::string read_file(const wchar_t* file) {
  std::ifstream in(file);
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  while (argc >= 3 && std::wstring_view(argv[1]) == L"--set") {
    const std::wstring setting = argv[2];
    const auto equals = setting.find(L'=');
    if (equals == std::wstring::npos) return 100;
    ::SetEnvironmentVariableW(setting.substr(0, equals).c_str(),
                              setting.substr(equals + 1).c_str());
    argc -= 2;
    argv += 2;
  }
  if (argc < 3) return 100;
  if (!::GetConsoleWindow() && ::GetConsoleCP() == 0) ::AllocConsole();
  ::SetConsoleCtrlHandler(ignore, TRUE);
  // The program and its arguments, as given (a word with blanks comes quoted by the test).
  std::wstring rest;
  for (int i = 2; i < argc; ++i) rest += (i > 2 ? L" " : L"") + std::wstring(argv[i]);
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = ::GetStdHandle(STD_INPUT_HANDLE);
  startup.hStdOutput = ::GetStdHandle(STD_OUTPUT_HANDLE);
  startup.hStdError = ::GetStdHandle(STD_ERROR_HANDLE);
  PROCESS_INFORMATION info{};
  if (!::CreateProcessW(nullptr, rest.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr,
                        &startup, &info))
    return 101;
  while (::WaitForSingleObject(info.hProcess, 100) == WAIT_TIMEOUT) {
    if (::GetFileAttributesW(argv[1]) == INVALID_FILE_ATTRIBUTES) continue;
    std::string event = read_file(argv[1]);
    ::DeleteFileW(argv[1]);
    ::GenerateConsoleCtrlEvent(event == "ctrl-break" ? CTRL_BREAK_EVENT : CTRL_C_EVENT, 0);
  }
  DWORD status = 1;
  ::GetExitCodeProcess(info.hProcess, &status);
  return static_cast<int>(status);
}
