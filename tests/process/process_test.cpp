// Tests of child processes: start, environment, output, standard error, exit status.
#include "process/process.h"

#include "support/scratch_dir.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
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

// At low priority the child runs its program at nice 19 in the idle I/O class, as the
// program itself reads them; without it, at the starter's own.
TEST(Process, LowPriorityChildRunsAtTheLowestCpuAndIdleIoPriority) {
  const std::string script = "cut -d' ' -f19 /proc/$$/stat; ionice -p $$";
  for (bool low : {false, true}) {
    SCOPED_TRACE(low);
    auto spec = shell(script);
    spec.low_priority = low;
    auto child = Child::start(spec);
    const std::string out = read_all(child);
    EXPECT_EQ(child.wait(), 0);
    std::ifstream own("/proc/self/stat");
    std::string field;
    for (int i = 0; i < 19 && own >> field; ++i) {
    }
    EXPECT_EQ(out.substr(0, out.find('\n')), low ? "19" : field) << out;
    EXPECT_EQ(out.find("idle") != std::string::npos, low) << out;
  }
}

// Merged, standard output reaches the error-line callback with standard error, in order,
// also while the starter only waits.
TEST(Process, MergedOutputComesAsLinesWhileWaiting) {
  std::vector<std::string> lines;
  auto spec = shell("echo one; echo two >&2; echo three");
  spec.merge_output = true;
  spec.on_error_line = [&](std::string_view line, bool) { lines.emplace_back(line); };
  auto child = Child::start(spec);
  EXPECT_EQ(child.wait_for(std::chrono::seconds(30)), 0);
  EXPECT_EQ(lines, (std::vector<std::string>{"one", "two", "three"}));
  EXPECT_EQ(read_all(child), "");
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
  test_support::ScratchDir dir;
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
}

TEST(Process, StandardErrorIsDrainedWhileOutputIsRead) {
  // 2 MiB on standard error first: a pipe holds 64 KiB, so an undrained one blocks the child.
  auto spec = shell("{ head -c 2097152 /dev/zero | tr '\\0' 'e' | fold -w 1000; echo; } >&2; "
                    "printf 'out\\n'; printf 'no line end' >&2");
  std::size_t lines = 0, bytes = 0;
  std::string last;
  spec.on_error_line = [&](std::string_view line, bool) {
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

// A reader that must see a whole line (a secret in it) joins the pieces of a long one. No
// piece is longer than MAX_ERROR_PIECE, also where a line's start waited below that size
// for its rest, which then came with the line feed.
TEST(Process, AnOverLongErrorLineComesInPiecesThatSayWhereItEnds) {
  using Pieces = std::vector<std::pair<std::size_t, bool>>;
  const struct {
    const char* script;
    Pieces expected;
  } cases[] = {
      {"head -c 131077 /dev/zero | tr '\\0' 'e' >&2; printf 'x\\nshort\\n' >&2",
       {{MAX_ERROR_PIECE, false}, {MAX_ERROR_PIECE, false}, {6, true}, {5, true}}},
      {"head -c 65530 /dev/zero | tr '\\0' 'e' >&2; sleep 0.3; printf 'eeeeeee\\nshort\\n' >&2",
       {{MAX_ERROR_PIECE, false}, {1, true}, {5, true}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    auto spec = shell(c.script);
    Pieces pieces;
    spec.on_error_line = [&](std::string_view line, bool line_ends) {
      pieces.emplace_back(line.size(), line_ends);
    };
    auto child = Child::start(spec);
    EXPECT_EQ(child.wait(), 0);
    EXPECT_EQ(pieces, c.expected);
  }
}

TEST(Process, WaitDrainsStandardErrorOfAChildThatIsStillWriting) {
  auto spec = shell("printf 'summary\\n'; head -c 1048576 /dev/zero >&2; exit 4");
  std::size_t bytes = 0;
  spec.on_error_line = [&](std::string_view line, bool) { bytes += line.size(); };
  auto child = Child::start(spec);
  char buffer[8];
  ASSERT_EQ(child.read_output(buffer, sizeof buffer), 8u);
  EXPECT_EQ(child.wait(), 4);  // returns although the child wrote 1 MiB meanwhile
  EXPECT_EQ(bytes, 1048576u);
}

TEST(Process, WaitForGivesTheStatusOrLeavesARunningChildRunning) {
  struct Case {
    const char* script;
    std::optional<int> status;  // none: still running when the wait ends
  };
  const Case cases[] = {
      {"exit 3", 3},
      {"kill -9 $$", -9},
      {"head -c 1048576 /dev/zero >&2; exit 4", 4},  // stderr drained while waiting
      {"exec sleep 600", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    auto spec = shell(c.script);
    std::size_t bytes = 0;
    spec.on_error_line = [&](std::string_view line, bool) { bytes += line.size(); };
    auto child = Child::start(spec);
    EXPECT_EQ(child.wait_for(c.status ? std::chrono::minutes(5) : std::chrono::milliseconds(200)),
              c.status);
    if (c.status) {
      EXPECT_EQ(child.wait(), *c.status);  // repeatable, as wait() is
    }
    if (c.status == 4) {
      EXPECT_EQ(bytes, 1048576u);
    }
  }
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


// Field `n` (1-based, as in proc(5)) of /proc/<pid>/stat.
std::string stat_field(pid_t pid, int n) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), {});
  std::istringstream fields(text.substr(text.rfind(')') + 2));  // after pid and (comm)
  std::string field;
  for (int i = 3; i <= n; ++i) fields >> field;
  return field;
}

std::string link_of(const std::string& path) {
  std::error_code ec;
  return std::filesystem::read_symlink(path, ec).string();
}

// Starts `script` detached from a thread that ends at once, and returns the pid the script
// wrote into `pid_file` (the script's own process, which it then replaces with its work).
pid_t start_detached_from_thread(const std::string& script,
                                 const std::filesystem::path& pid_file) {
  std::thread([&] { start_detached({"/bin/sh", "-c", script, "sh", pid_file.string()}); })
      .join();
  for (int i = 0; i < 500 && std::filesystem::file_size(pid_file) == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  std::ifstream in(pid_file);
  pid_t pid = 0;
  in >> pid;
  return pid;
}

TEST(Process, DetachedChildOutlivesItsStarterInASessionOfItsOwn) {
  test_support::ScratchDir scratch;
  auto pid_file = scratch / "pid";
  std::ofstream(pid_file).close();
  // The thread that started it has ended: a parent-death signal would have fired by now.
  pid_t pid = start_detached_from_thread(R"(echo $$ > "$1.tmp"; mv "$1.tmp" "$1"; exec sleep 30)",
                                         pid_file);
  ASSERT_GT(pid, 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  std::string proc = "/proc/" + std::to_string(pid);
  EXPECT_EQ(::kill(pid, 0), 0) << "the detached child is gone";
  EXPECT_EQ(stat_field(pid, 3), "S");                      // sleeping, not a zombie
  EXPECT_NE(stat_field(pid, 4), std::to_string(::getpid()));  // not ours to wait for
  EXPECT_EQ(stat_field(pid, 5), std::to_string(pid));      // its own process group
  EXPECT_EQ(stat_field(pid, 6), std::to_string(pid));      // its own session
  EXPECT_EQ(link_of(proc + "/cwd"), std::filesystem::current_path().string());
  for (const char* fd : {"/fd/0", "/fd/1", "/fd/2"}) {
    SCOPED_TRACE(fd);
    EXPECT_EQ(link_of(proc + fd), link_of(std::string("/proc/self") + fd));
  }
  std::ifstream status(proc + "/status");
  std::string line, ignored, blocked;
  while (std::getline(status, line)) {
    if (line.rfind("SigIgn:", 0) == 0) ignored = line;
    if (line.rfind("SigBlk:", 0) == 0) blocked = line;
  }
  EXPECT_EQ(ignored, "SigIgn:\t0000000000000000");  // SIGPIPE and the like back to default
  EXPECT_EQ(blocked, "SigBlk:\t0000000000000000");
  std::ifstream environ(proc + "/environ");
  std::string env((std::istreambuf_iterator<char>(environ)), {});
  EXPECT_NE(env.find(std::string("PATH=") + std::getenv("PATH") + '\0'), std::string::npos);
  ::kill(pid, SIGKILL);
}

TEST(Process, DetachedChildThatCannotStartNamesItAndTheReason) {
  try {
    start_detached({"./no-such-update-script"});
    FAIL() << "started";
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "cannot start ./no-such-update-script: No such file or directory");
  }
}

// stop_all() and kill_all() are for good in a process: this runs in a child of its own.
TEST(ProcessDeathTest, DetachedChildIsNeverStoppedWithTheService) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto pid_file = std::filesystem::temp_directory_path() /
                  ("quillhold-detached-stop-" + std::to_string(::getpid()));
  std::ofstream(pid_file).close();
  EXPECT_EXIT(
      {
        pid_t pid = start_detached_from_thread(
            R"(echo $$ > "$1.tmp"; mv "$1.tmp" "$1"; exec sleep 30)", pid_file);
        auto restic = Child::start(shell("exec sleep 30"));
        stop_all();
        kill_all();
        bool ended = wait_all_ended(std::chrono::seconds(5));
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        bool alive = pid > 0 && ::kill(pid, 0) == 0;
        bool refused = false;
        try {
          start_detached({"/bin/true"});
        } catch (const Error& e) {
          refused = std::string(e.what()) == "cannot start /bin/true: the service is ending";
        }
        try {
          Child::start({{"/bin/true"}, {}, true, {}});
          refused = false;
        } catch (const Stopping& e) {
          // The same words as the Windows start; a kind of its own, so that a run can tell
          // the service's end from restic that is missing.
          refused = refused && std::string(e.what()) ==
                                   "/bin/true kann nicht gestartet werden: der Dienst wird beendet";
        }
        ::kill(pid, SIGKILL);
        // The death test's child runs this test from its start, with a pid file named by its
        // own process id: it removes that one itself, as it never reaches the end below.
        std::filesystem::remove(pid_file);
        std::_Exit(ended && alive && refused ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
  std::filesystem::remove(pid_file);
}

TEST(ProcessDeathTest, WaitAllEndedWaitsForChildrenAskedToStop) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        // A child that takes a moment to answer the interrupt, as restic removes its locks.
        auto slow = Child::start(shell("trap 'sleep 0.3; kill $!; exit 0' INT; sleep 30 & wait"));
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        bool early = wait_all_ended(std::chrono::milliseconds(50));
        stop_all();
        bool ended = wait_all_ended(std::chrono::seconds(5));
        std::_Exit(!early && ended ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

// A child without pipes (restic's unlock) that is being waited for is still reached by
// stop_all(): it was forgotten before it had ended.
TEST(ProcessDeathTest, ChildWithoutPipesIsStoppedWhileWaitedFor) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        int status = 0;
        std::thread waiter([&] {
          status = Child::start({{"/bin/sleep", "30"}, {}, false, {}}).wait();
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        stop_all();
        waiter.join();
        std::_Exit(status == -SIGINT ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace process
