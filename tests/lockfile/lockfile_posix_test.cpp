// The advisory lock across threads and processes (flock(1) plays the other process).
#include "lockfile/lockfile.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

namespace {

namespace fs = std::filesystem;

TEST(LockFileAcrossProcesses, ExcludesOtherThreadsAndOtherProcesses) {
  const fs::path file = fs::temp_directory_path() / ("quillhold-lock-" + std::to_string(::getpid()));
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
  fs::remove(file);
}

}  // namespace
