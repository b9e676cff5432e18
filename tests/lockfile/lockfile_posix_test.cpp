// The advisory lock across threads and processes (flock(1) plays the other process).
#include "lockfile/lockfile.h"

#include "support/scratch_dir.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

namespace {

namespace fs = std::filesystem;

// Holds the lock in one scope and checks that neither a second thread nor a child process can take
// it, then that the child succeeds once the scope has ended.
TEST(LockFileAcrossProcesses, ExcludesOtherThreadsAndOtherProcesses) {
  test_support::ScratchDir scratch{"quillhold-lock-"};
  const fs::path file = scratch / "quillhold.lock";
  // With --nonblock flock fails at once when the lock is taken; otherwise it would wait for a
  // holder that is itself waiting for flock.
  const std::string other_process = "flock --nonblock '" + file.string() + "' true";
  {
    auto held = lockfile::Lock::try_acquire(file);
    ASSERT_TRUE(held.has_value());
    std::optional<lockfile::Lock> second;
    std::thread([&] { second = lockfile::Lock::try_acquire(file); }).join();
    EXPECT_FALSE(second.has_value()) << "a second thread got the lock";
    EXPECT_NE(std::system(other_process.c_str()), 0) << "another process got the lock";
  }
  EXPECT_EQ(std::system(other_process.c_str()), 0) << "the lock outlived its holder";
}

}  // namespace
