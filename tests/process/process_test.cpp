// Tests of child processes: start, environment, output, standard error, exit status.
#include "process/process.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <filesystem>
#include <fstream>
#include <thread>

namespace process {
namespace {

std::string read_all(Child& child) {
  std::string out;
  char buffer[4096];
  while (std::size_t n = child.read_output(buffer, sizeof buffer)) out.append(buffer, n);
  return out;
}

Spec shell(const std::string& script, Environment env = {{"PATH", "/usr/bin:/bin"}}) {
  return {{"/bin/sh", "-c", script}, std::move(env), true, {}};
}

TEST(Process, ChildGetsExactlyItsArgumentsAndEnvironment) {
  auto spec = shell(R"(printf '%s|' "$@"; env | sort)", {{"ONLY", "this one"}, {"B", "x=y"}});
  spec.argv.insert(spec.argv.end(), {"name", "two words", "*", "$HOME", "'q'"});
  auto child = Child::start(spec);
  EXPECT_EQ(read_all(child), "two words|*|$HOME|'q'|B=x=y\nONLY=this one\nPWD=" +
                                 std::filesystem::current_path().string() + "\n");
  EXPECT_EQ(child.wait(), 0);
}

TEST(Process, ExitStatusAndSignals) {
  const std::pair<const char*, int> cases[] = {{"exit 0", 0}, {"exit 3", 3}, {"kill -9 $$", -9},
                                               {"kill -TERM $$", -15}};
  for (const auto& [script, status] : cases) {
    SCOPED_TRACE(script);
    auto child = Child::start(shell(script));
    EXPECT_EQ(read_all(child), "");
    EXPECT_EQ(child.wait(), status);
    EXPECT_EQ(child.wait(), status);
  }
}

TEST(Process, MissingOrForbiddenProgramNamesItAndTheReason) {
  auto dir = std::filesystem::temp_directory_path();
  auto not_executable = dir / "quillhold-not-executable", garbage = dir / "quillhold-garbage";
  std::ofstream(not_executable) << "#!/bin/sh\n";
  std::ofstream(garbage) << "\x7f" "ELF but not really";
  std::filesystem::permissions(not_executable, std::filesystem::perms::owner_read |
                                                   std::filesystem::perms::owner_write);
  std::filesystem::permissions(garbage, std::filesystem::perms::owner_all);
  const std::pair<std::string, std::string> cases[] = {
      {"./no-such-restic", "./no-such-restic kann nicht gestartet werden: No such file or directory"},
      {not_executable.string(), not_executable.string() + " kann nicht gestartet werden: Permission denied"},
      {garbage.string(), garbage.string() + " kann nicht gestartet werden: Exec format error"},
  };
  for (const auto& [program, message] : cases) {
    SCOPED_TRACE(program);
    try {
      Child::start({{program, "unlock"}, {}, true, {}});
      ADD_FAILURE() << "started";
    } catch (const Error& e) {
      EXPECT_EQ(e.what(), message);
    }
  }
  std::filesystem::remove(not_executable);
  std::filesystem::remove(garbage);
}

TEST(Process, StandardErrorIsDrainedWhileOutputIsRead) {
  // 2 MiB on standard error first: a pipe holds 64 KiB, so an undrained one blocks the child.
  auto spec = shell("{ head -c 2097152 /dev/zero | tr '\\0' 'e' | fold -w 1000; echo; } >&2; "
                    "printf 'out\\n'; printf 'no line end' >&2");
  std::size_t lines = 0, bytes = 0;
  std::string last;
  spec.on_error_line = [&](std::string_view line) {
    ++lines;
    bytes += line.size();
    last = line;
  };
  auto child = Child::start(spec);
  EXPECT_EQ(read_all(child), "out\n");
  EXPECT_EQ(child.wait(), 0);
  EXPECT_EQ(bytes, 2097152u + 11);
  EXPECT_EQ(lines, 2099u);
  EXPECT_EQ(last, "no line end");
}

TEST(Process, WaitDrainsStandardErrorOfAChildThatIsStillWriting) {
  auto spec = shell("printf 'summary\\n'; head -c 1048576 /dev/zero >&2; exit 4");
  std::size_t bytes = 0;
  spec.on_error_line = [&](std::string_view line) { bytes += line.size(); };
  auto child = Child::start(spec);
  char buffer[8];
  ASSERT_EQ(child.read_output(buffer, sizeof buffer), 8u);
  EXPECT_EQ(child.wait(), 4);  // returns although the child wrote 1 MiB meanwhile
  EXPECT_EQ(bytes, 1048576u);
}

TEST(Process, OutputPendingTellsWhetherAReadWouldBlock) {
  auto child = Child::start(shell("printf 'a\\n'; exec sleep 600"));
  char buffer[16];
  ASSERT_EQ(child.read_output(buffer, sizeof buffer), 2u);
  EXPECT_FALSE(child.output_pending());  // the child sleeps and writes nothing
  child.close_pipes();
}

TEST(Process, DestroyingARunningChildKillsAndReapsIt) {
  pid_t pid;
  {
    auto child = Child::start(shell("echo $$; exec sleep 600"));
    char buffer[32];
    std::size_t n = child.read_output(buffer, sizeof buffer);
    pid = std::stoi(std::string(buffer, n));
  }
  EXPECT_NE(::kill(pid, 0), 0);  // gone, and reaped (no zombie left)
}

}  // namespace
}  // namespace process
