// fake_robocopy.cpp: a stand-in for Windows' robocopy, for running the update's batch script
// under wine (whose own robocopy copies nothing). It copies as robocopy does for the options
// the installer uses and ends with robocopy's exit codes:
//   robocopy SOURCE DEST [/E] [/IS] [/IT] [/R:n] [/W:n] [/NP] [/PURGE] [/XF name...]
// Files are always replaced (the installer passes /IS /IT); without /E only SOURCE's own
// files are copied; /PURGE removes what DEST holds beyond SOURCE, except names (or full
// paths) listed after /XF, which are neither copied nor removed; a file that cannot be
// written is retried /R times, /W seconds apart. Exit code: 1 when files were
// copied, +2 when DEST held extra entries, 16 when SOURCE is missing or an option unknown,
// 8 when a file could not be copied. FAKE_ROBOCOPY_EXIT, when set, ends it at once with
// that code, copying nothing. Each argument is printed on a line of its own first.
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

namespace fs = std::filesystem;

namespace {

struct Options {
  fs::path source, dest;
  bool subdirectories = false, purge = false;
  int retries = 1000000, wait_seconds = 30;  // robocopy's defaults
  std::vector<std::wstring> excluded;
};

std::string utf8(const std::wstring& text) {
  const int size = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()),
                                       nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(size), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), size,
                      nullptr, nullptr);
  return out;
}

bool is_excluded(const Options& options, const fs::path& path) {
  for (const auto& name : options.excluded)
    if (_wcsicmp(path.filename().c_str(), name.c_str()) == 0 ||
        _wcsicmp(path.c_str(), name.c_str()) == 0)
      return true;
  return false;
}

// Copies one file, retrying as /R and /W say while it cannot be written (a running exe).
bool copy_file(const Options& options, const fs::path& from, const fs::path& to) {
  for (int attempt = 0;; ++attempt) {
    if (CopyFileW(from.c_str(), to.c_str(), FALSE)) return true;
    std::printf("ERROR %lu copying %s\n", GetLastError(), utf8(to.wstring()).c_str());
    if (attempt >= options.retries) return false;
    std::printf("Waiting %d seconds... Retrying...\n", options.wait_seconds);
    std::fflush(stdout);
    Sleep(static_cast<DWORD>(options.wait_seconds) * 1000);
  }
}

struct Counts {
  int copied = 0, extra = 0, failed = 0;
};

void copy_tree(const Options& options, const fs::path& from, const fs::path& to, Counts& counts) {
  std::error_code error;
  fs::create_directories(to, error);
  for (const auto& entry : fs::directory_iterator(from)) {
    const auto target = to / entry.path().filename();
    if (is_excluded(options, entry.path())) continue;
    if (entry.is_directory()) {
      if (options.subdirectories) copy_tree(options, entry.path(), target, counts);
    } else if (copy_file(options, entry.path(), target)) {
      ++counts.copied;
      std::printf("\tNew File\t%s\n", utf8(entry.path().filename().wstring()).c_str());
    } else {
      ++counts.failed;
    }
  }
}

void purge(const Options& options, const fs::path& from, const fs::path& to, Counts& counts) {
  for (const auto& entry : fs::directory_iterator(to)) {
    const auto source = from / entry.path().filename();
    if (is_excluded(options, entry.path())) continue;
    if (!fs::exists(source)) {
      ++counts.extra;
      std::printf("\t*EXTRA\t%s\n", utf8(entry.path().filename().wstring()).c_str());
      std::error_code error;
      fs::remove_all(entry.path(), error);
    } else if (entry.is_directory() && options.subdirectories) {
      purge(options, source, entry.path(), counts);
    }
  }
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  for (int i = 1; i < argc; ++i) std::printf("arg: %s\n", utf8(argv[i]).c_str());
  if (const char* code = std::getenv("FAKE_ROBOCOPY_EXIT")) return std::atoi(code);
  if (argc < 3) return 16;
  Options options;
  options.source = argv[1];
  options.dest = argv[2];
  bool in_exclusions = false;
  for (int i = 3; i < argc; ++i) {
    const std::wstring arg = argv[i];
    if (in_exclusions && arg[0] != L'/') {
      options.excluded.push_back(arg);
      continue;
    }
    in_exclusions = false;
    if (arg == L"/E") options.subdirectories = true;
    else if (arg == L"/PURGE") options.purge = true;
    else if (arg == L"/XF") in_exclusions = true;
    else if (arg.rfind(L"/R:", 0) == 0) options.retries = std::stoi(arg.substr(3));
    else if (arg.rfind(L"/W:", 0) == 0) options.wait_seconds = std::stoi(arg.substr(3));
    else if (arg != L"/IS" && arg != L"/IT" && arg != L"/NP")
      return 16;
  }
  if (!fs::is_directory(options.source)) return 16;
  Counts counts;
  if (options.purge && fs::is_directory(options.dest))
    purge(options, options.source, options.dest, counts);
  copy_tree(options, options.source, options.dest, counts);
  if (counts.failed) return 8;
  return (counts.copied ? 1 : 0) + (counts.extra ? 2 : 0);
}
