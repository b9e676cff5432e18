// fake_main_windows.cpp: a stand-in for the installed main.exe in the update script's tests.
// It appends one line, "<version> <working directory>", to the file FAKE_MAIN_LOG names, the
// version being the text of "version.txt" beside the exe, then runs for FAKE_MAIN_SLEEP
// milliseconds (0 when unset), as a service does until it ends.
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

int wmain() {
  wchar_t exe[MAX_PATH * 4];
  GetModuleFileNameW(nullptr, exe, MAX_PATH * 4);
  std::wstring version_file(exe);
  version_file = version_file.substr(0, version_file.find_last_of(L'\\') + 1) + L"version.txt";
  std::string version;
  std::getline(std::ifstream(version_file.c_str()), version);

  wchar_t cwd[MAX_PATH * 4];
  GetCurrentDirectoryW(MAX_PATH * 4, cwd);
  char cwd_utf8[MAX_PATH * 16];
  WideCharToMultiByte(CP_UTF8, 0, cwd, -1, cwd_utf8, sizeof cwd_utf8, nullptr, nullptr);

  if (const char* log = std::getenv("FAKE_MAIN_LOG")) {
    std::ofstream(log, std::ios::app) << version << ' ' << cwd_utf8 << '\n';
  }
  if (const char* ms = std::getenv("FAKE_MAIN_SLEEP")) Sleep(std::strtoul(ms, nullptr, 10));
  return 0;
}
