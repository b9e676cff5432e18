// tests/process/process_test_child.cpp: the child of the Windows process tests; its first
// argument says what it does:
//   args A B ...   writes "A|B|...|" and then its environment, one NAME=value a line
//   exit N         exits with status N
//   flood N        writes N bytes of 'e' to standard error in lines of 1000, then "out" to
//                  standard output and "no line end" to standard error
//   tail N         writes "summary" to standard output, N bytes to standard error, exits 4
//   sleep          writes "a" and its process id on a line each, then sleeps 10 minutes
//   priority       writes "below_normal", "normal" or the number of its priority class
#include <windows.h>
#include <shellapi.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

namespace {

std::string utf8(const wchar_t* wide) {
  int n = ::WideCharToMultiByte(CP_UTF8, 0, wide, -1, nullptr, 0, nullptr, nullptr);
  std::string text(static_cast<std::size_t>(n > 0 ? n - 1 : 0), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, wide, -1, text.data(), n, nullptr, nullptr);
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

void print_environment() {
  std::vector<std::string> lines;
  wchar_t* block = ::GetEnvironmentStringsW();
  for (const wchar_t* entry = block; *entry; entry += wcslen(entry) + 1)
    if (entry[0] != L'=') lines.push_back(utf8(entry));
  ::FreeEnvironmentStringsW(block);
  std::sort(lines.begin(), lines.end());
  for (const auto& line : lines) std::printf("%s\n", line.c_str());
}

// `count` bytes of 'e' in lines of `line` bytes, each ended by a line feed.
void write_error_bytes(std::size_t count, std::size_t line) {
  for (std::size_t done = 0; done < count; done += line) {
    std::string chunk(std::min(line, count - done), 'e');
    chunk += '\n';
    std::fwrite(chunk.data(), 1, chunk.size(), stderr);
  }
}

}  // namespace

int main() {
  auto args = arguments();
  if (args.size() < 2) return 100;
  const std::string& mode = args[1];
  if (mode == "args") {
    for (std::size_t i = 2; i < args.size(); ++i) std::printf("%s|", args[i].c_str());
    print_environment();
  } else if (mode == "exit") {
    return std::stoi(args.at(2));
  } else if (mode == "flood") {
    write_error_bytes(std::stoul(args.at(2)), 1000);
    std::printf("out\n");
    std::fflush(stdout);
    std::fprintf(stderr, "no line end");
  } else if (mode == "tail") {
    std::printf("summary\n");
    std::fflush(stdout);
    std::string bytes(std::stoul(args.at(2)), 'e');
    std::fwrite(bytes.data(), 1, bytes.size(), stderr);
    return 4;
  } else if (mode == "priority") {
    const DWORD priority = ::GetPriorityClass(::GetCurrentProcess());
    if (priority == BELOW_NORMAL_PRIORITY_CLASS) std::printf("below_normal\n");
    else if (priority == NORMAL_PRIORITY_CLASS) std::printf("normal\n");
    else std::printf("%lu\n", priority);
  } else if (mode == "sleep") {
    std::printf("a\n%lu\n", ::GetCurrentProcessId());
    std::fflush(stdout);
    ::Sleep(600000);
  }
  return 0;
}
