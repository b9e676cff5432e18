// Tests of the end of the process after an update: from a job's thread, with restic still
// running, status 0, the log complete.
#include "app/service_loop.h"

#include "logging/logging.h"
#include "process/process.h"
#include "scheduler/scheduler.h"
#include "support/file_text.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

namespace app {
namespace {

namespace fs = std::filesystem;

using test_support::read_file;

// Runs in a child process of its own (the test ends that process). A backup job holds a
// restic stand-in that needs a moment to remove its lock on SIGINT, another one that ignores
// SIGINT; an update job ends the process from its own run, which nobody may wait for.
[[noreturn]] void update_ends_service(const fs::path& dir) {
  logging::init();
  logging::add_file(dir / "backup.log");
  scheduler::Reporter reporter;
  reporter.failed = [](const std::string& job, std::exception_ptr) {
    logging::service().error("FAILED {}", job);
  };
  reporter.skipped = [](const std::string&, std::chrono::steady_clock::duration, bool) {};
  scheduler::Scheduler schedule(reporter);
  auto restic = [&](const std::string& script) {
    return [script] {
      auto child = process::Child::start(
          {{"/bin/sh", "-c", script}, process::current_environment(), false, {}});
      child.wait();
    };
  };
  std::string lock = (dir / "lock").string(), stubborn = (dir / "stubborn.pid").string();
  schedule.add(60, "Backup A",
               restic("touch " + lock + "; trap 'sleep 0.3; rm " + lock +
                      "; kill $!; exit 0' INT; sleep 30 & wait"));
  schedule.add(60, "Backup B",
               restic("trap '' INT; echo $$ > '" + stubborn + "'; exec sleep 30"));
  schedule.add(60, "Update-Prüfung", [] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    logging::service().debug("Starting update script: test");
    end_process_for_update();
  });
  for (std::size_t i = 0; i < schedule.jobs().size(); ++i)
    schedule.set_next_run(i, scheduler::Clock::now());
  schedule.run();
  std::_Exit(3);  // the schedule ended: the update did not end the process
}

TEST(UpdateExitDeathTest, UpdateEndsTheProcessFromAJobWithStatusZeroAfterRestic) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The same in the child process, which runs this body again up to EXPECT_EXIT.
  fs::path dir = fs::temp_directory_path() / "quillhold-update-exit-test";
  fs::remove_all(dir);
  fs::create_directories(dir);
  EXPECT_EXIT(update_ends_service(dir), ::testing::ExitedWithCode(0), "");
  // The restic stand-in that answered the interrupt had the time to remove its lock.
  EXPECT_FALSE(fs::exists(dir / "lock"));
  // The one that did not answer was killed: nothing is left over.
  pid_t stubborn = std::stoi(read_file(dir / "stubborn.pid"));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  std::string stat = read_file("/proc/" + std::to_string(stubborn) + "/stat");
  EXPECT_TRUE(stat.empty() || stat.find(") Z ") != std::string::npos) << stat;
  std::string log = read_file(dir / "backup.log");
  EXPECT_NE(log.find("Starting update script: test"), std::string::npos) << log;
  EXPECT_NE(log.find("restic hat sich nicht rechtzeitig beendet und wird abgebrochen."),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find("FAILED"), std::string::npos) << log;
  fs::remove_all(dir);
}

}  // namespace
}  // namespace app
