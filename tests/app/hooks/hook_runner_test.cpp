// Tests of one command run to its end or its time-out, with real shells.
#include "app/hooks/hook_runner.h"

#include "integration/service_harness.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <thread>

namespace app {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;

// The password's value is what the output has to hide: the script below prints "zwei geheim" and
// the line arrives as "zwei ***".
const Json RECORD = {{"REPO_NAME", "Büro"}, {"RESTIC_PASSWORD", "geheim"}};

// Runs the script through /bin/sh and appends each reported line to the caller's vector. PATH is
// passed explicitly because the scripts call sleep by its bare name.
HookResult run(const std::string& script, std::vector<std::string>& lines,
               std::chrono::milliseconds timeout = 30s) {
  return run_hook({"/bin/sh", "-c", script}, RepoRecord(RECORD), {{"PATH", "/usr/bin:/bin"}},
                  timeout, false, [&](const std::string& line) { lines.push_back(line); });
}

TEST(HookRunner, LinesOfBothStreamsInOrderRedactedAndEscaped) {
  std::vector<std::string> lines;
  // The doubled backslashes leave \n and \033 for the shell's printf to interpret. Its two blank
  // lines are not reported, and the escape byte arrives as the four characters \x1b.
  const HookResult result = run("echo eins; echo 'zwei geheim' >&2; printf '\\n\\ndrei\\033\\n'; exit 4",
                                lines);
  EXPECT_EQ(lines, (std::vector<std::string>{"eins", "zwei ***", "drei\\x1b"}));
  EXPECT_EQ(result.status, 4);
  EXPECT_FALSE(result.succeeded());
  EXPECT_EQ(hook_failure(result, 60), "endete mit Status 4; letzte Zeilen: eins | zwei *** | drei\\x1b");
}

TEST(HookRunner, ProgramThatCannotBeStartedIsAFailure) {
  std::vector<std::string> lines;
  // Calls run_hook directly, since run() would start a shell that exists and only the shell would
  // fail.
  const HookResult result = run_hook({"/nicht/da"}, RepoRecord(RECORD), {}, 30s, false,
                                     [&](const std::string& line) { lines.push_back(line); });
  EXPECT_FALSE(result.succeeded());
  EXPECT_NE(hook_failure(result, 60).find("konnte nicht gestartet werden: /nicht/da"),
            std::string::npos)
      << hook_failure(result, 60);
}

// At its time-out the command is ended with what it started, also a child that would
// outlive it.
TEST(HookRunner, TimeOutEndsTheCommandAndItsChildren) {
  test_support::ScratchDir scratch{"quillhold-hook-"};
  const auto pid_file = scratch / "child.pid";
  std::vector<std::string> lines;
  // The shell notes the pid of its background sleep, prints a line and waits, so both processes
  // are still there when 1500 ms are over.
  const HookResult result =
      run("sleep 300 & echo $! > '" + pid_file.string() + "'; echo gestartet; wait", lines, 1500ms);
  EXPECT_TRUE(result.timed_out);
  EXPECT_FALSE(result.status);
  // The minutes in the text come from the second argument, not from a measurement: this run was
  // given 1.5 seconds.
  EXPECT_EQ(hook_failure(result, 1),
            "lief länger als 1 Minuten und wurde samt den Prozessen, die er startete, beendet; "
            "letzte Zeilen: gestartet");
  EXPECT_TRUE(testing_support::wait_gone(std::stoi(test_support::read_file(pid_file))));
}

}  // namespace
}  // namespace app
