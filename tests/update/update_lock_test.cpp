// tests/update/update_lock_test.cpp: one update check at a time, in one process and across two.
#include "update/update_lock.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

#include <unistd.h>

namespace update {
namespace {

// Holds the lock in an inner block while a second thread and the flock command try for it, then
// checks that both ways work once the block ends. The process id in the file name keeps parallel
// runs apart.
TEST(UpdateLock, ExcludesOtherHoldersInThisProcessAndInOthers) {
  const auto file = std::filesystem::temp_directory_path() /
                    ("update_lock_test_" + std::to_string(::getpid()));
  const std::string other_process = "flock --nonblock " + file.string() + " true";
  {
    auto held = UpdateLock::try_acquire(file);
    ASSERT_TRUE(held);
    std::optional<UpdateLock> second;
    // Joined at once, so `second` is set before it is read.
    std::thread([&] { second = UpdateLock::try_acquire(file); }).join();
    EXPECT_FALSE(second) << "a second thread got the lock";
    // With --nonblock, flock exits non-zero instead of waiting.
    EXPECT_NE(std::system(other_process.c_str()), 0) << "another process got the lock";
  }
  EXPECT_EQ(std::system(other_process.c_str()), 0) << "the lock outlived its holder";
  EXPECT_TRUE(UpdateLock::try_acquire(file));
  std::filesystem::remove(file);
}

}  // namespace
}  // namespace update
