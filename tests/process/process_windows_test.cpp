// tests/process/process_windows_test.cpp: child processes on Windows: command-line quoting,
// the environment block, pipes, exit status, the job object.
#include "process/process.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

namespace process {
namespace {

const std::string CHILD = QUILLHOLD_TEST_CHILD;

std::string read_all(Child& child) {
  std::string out;
  char buffer[4096];
  while (std::size_t n = child.read_output(buffer, sizeof buffer)) out.append(buffer, n);
  return out;
}

Spec child(std::vector<std::string> args, Environment env = {}) {
  args.insert(args.begin(), CHILD);
  return {std::move(args), std::move(env), true, {}};
}

TEST(ProcessWindows, ChildGetsExactlyItsArgumentsAndEnvironment) {
  // Each argument survives the command line as one, whatever quotes, backslashes and blanks
  // it holds; nothing is expanded.
  const std::vector<std::string> args{"two words", "*", "%HOME%", "'q'", "say \"hi\"",
                                      "trailing\\", "back\\\\\"slash", "C:\\Program Files\\",
                                      "tab\there", "Gr\xc3\xbc\xc3\x9f" "e", "&|<>^"};
  std::vector<std::string> argv{"args"};
  argv.insert(argv.end(), args.begin(), args.end());
  argv.push_back("");
  auto started = Child::start(child(argv, {{"ONLY", "this one"}, {"B", "x=y"}, {"UMLAUT", "\xc3\xa4"}}));
  std::string expected;
  for (const auto& arg : args) expected += arg + "|";
  expected += "|";
  std::string out = read_all(started);
  EXPECT_EQ(out.substr(0, expected.size()), expected);
  // The environment is the one given (wine adds its own WINE* and System* variables); the
  // service's own, PATH among them, does not leak in.
  const std::string env = out.substr(expected.size());
  for (const char* line : {"B=x=y\r\n", "ONLY=this one\r\n", "UMLAUT=\xc3\xa4\r\n"})
    EXPECT_NE(env.find(line), std::string::npos) << line << " in " << env;
  EXPECT_EQ(env.find("\nPATH="), std::string::npos) << env;
  EXPECT_EQ(env.find("\nPath="), std::string::npos) << env;
  EXPECT_EQ(started.wait(), 0);
}

TEST(ProcessWindows, EnvironmentNamesIgnoreCase) {
  Environment env{{"Path", "C:\\Windows"}};
  env["PATH"] = "C:\\restic";
  env["path"] += ";C:\\more";
  ASSERT_EQ(env.size(), 1u);
  EXPECT_EQ(env.begin()->first, "Path");
  EXPECT_EQ(env.begin()->second, "C:\\restic;C:\\more");
  EXPECT_TRUE(current_environment().count("systemroot"));
}

TEST(ProcessWindows, ExitStatus) {
  for (int status : {0, 3, 255, 65536}) {
    SCOPED_TRACE(status);
    auto started = Child::start(child({"exit", std::to_string(status)}));
    EXPECT_EQ(read_all(started), "");
    EXPECT_EQ(started.wait(), status);
    EXPECT_EQ(started.wait(), status);
  }
}

TEST(ProcessWindows, ProgramWithoutExtensionIsTheExe) {
  // ".\quillhold_windows_64" names ".\quillhold_windows_64.exe", as the system's start has it.
  std::string bare = CHILD.substr(0, CHILD.size() - 4);
  auto started = Child::start({{bare, "exit", "5"}, {}, true, {}});
  EXPECT_EQ(started.wait(), 5);
}

TEST(ProcessWindows, MissingProgramNamesIt) {
  try {
    Child::start({{".\\no-such-restic.exe", "unlock"}, {}, true, {}});
    ADD_FAILURE() << "started";
  } catch (const Error& e) {
    EXPECT_EQ(std::string(e.what()).rfind("cannot start .\\no-such-restic.exe: ", 0), 0u) << e.what();
  }
}

// stop_all() is for good in a process: this runs in a child of its own. The message is the
// one the POSIX start gives.
TEST(ProcessWindowsDeathTest, ChildStartedAfterStopIsRefusedNamingIt) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        stop_all();
        std::string message = "started";
        try {
          Child::start(child({"exit", "0"}));
        } catch (const Error& e) {
          message = e.what();
        }
        std::fputs(message.c_str(), stderr);
        std::_Exit(message == CHILD + " kann nicht gestartet werden: der Dienst wird beendet" ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(ProcessWindows, StandardErrorIsDrainedWhileOutputIsRead) {
  // 2 MiB on standard error first: a pipe holds 64 KiB, so an undrained one blocks the child.
  auto spec = child({"flood", "2097152"});
  std::size_t lines = 0, bytes = 0;
  std::string last;
  spec.on_error_line = [&](std::string_view line, bool) {
    ++lines;
    bytes += line.size();
    last = line;
  };
  auto started = Child::start(spec);
  EXPECT_EQ(read_all(started), "out\r\n");
  EXPECT_EQ(started.wait(), 0);
  EXPECT_EQ(bytes, 2097152u + 11);
  EXPECT_EQ(lines, 2099u);
  EXPECT_EQ(last, "no line end");
}

TEST(ProcessWindows, LowPriorityChildRunsBelowNormal) {
  for (bool low : {false, true}) {
    SCOPED_TRACE(low);
    auto spec = child({"priority"});
    spec.low_priority = low;
    auto started = Child::start(spec);
    EXPECT_EQ(read_all(started), low ? "below_normal\r\n" : "normal\r\n");
    EXPECT_EQ(started.wait(), 0);
  }
}

// Merged, standard output comes with the lines of standard error, also while only waiting
// (in the order the child's C runtime hands them on: it may hold standard error back).
TEST(ProcessWindows, MergedOutputComesAsLinesWhileWaiting) {
  auto spec = child({"flood", "3000"});
  spec.merge_output = true;
  std::vector<std::string> lines;
  spec.on_error_line = [&](std::string_view line, bool) { lines.emplace_back(line); };
  auto started = Child::start(spec);
  EXPECT_EQ(started.wait_for(std::chrono::minutes(5)), 0);
  EXPECT_EQ(read_all(started), "");
  std::sort(lines.begin(), lines.end());
  const std::string e(1000, 'e');
  EXPECT_EQ(lines, (std::vector<std::string>{e, e, e, "no line end", "out"}));
}

TEST(ProcessWindows, WaitDrainsStandardErrorOfAChildThatIsStillWriting) {
  auto spec = child({"tail", "1048576"});
  std::size_t bytes = 0;
  spec.on_error_line = [&](std::string_view line, bool) { bytes += line.size(); };
  auto started = Child::start(spec);
  char buffer[7];
  ASSERT_EQ(started.read_output(buffer, sizeof buffer), 7u);
  EXPECT_EQ(started.wait(), 4);
  EXPECT_EQ(bytes, 1048576u);
}

TEST(ProcessWindows, WaitForGivesTheStatusOrLeavesARunningChildRunning) {
  {
    auto spec = child({"tail", "1048576"});
    std::size_t bytes = 0;
    spec.on_error_line = [&](std::string_view line, bool) { bytes += line.size(); };
    auto started = Child::start(spec);
    char buffer[7];
    ASSERT_EQ(started.read_output(buffer, sizeof buffer), 7u);
    EXPECT_EQ(started.wait_for(std::chrono::minutes(5)), 4);
    EXPECT_EQ(bytes, 1048576u);
  }
  auto sleeping = Child::start(child({"sleep"}));
  EXPECT_EQ(sleeping.wait_for(std::chrono::milliseconds(200)), std::nullopt);
}

TEST(ProcessWindows, DestroyingARunningChildEndsIt) {
  DWORD pid = 0;
  {
    auto started = Child::start(child({"sleep"}));
    std::string out;
    char buffer[64];
    while (out.find('\n', out.find('\n') + 1) == std::string::npos) {
      std::size_t n = started.read_output(buffer, sizeof buffer);
      ASSERT_GT(n, 0u);
      out.append(buffer, n);
    }
    EXPECT_FALSE(started.output_pending());  // the child sleeps and writes nothing
    pid = static_cast<DWORD>(std::stoul(out.substr(out.find('\n') + 1)));
  }
  HANDLE process = ::OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
  if (process) {
    EXPECT_EQ(::WaitForSingleObject(process, 0), WAIT_OBJECT_0);
    ::CloseHandle(process);
  }
}

}  // namespace
}  // namespace process
