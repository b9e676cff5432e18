// The advisory lock that keeps one service per configuration.
#include "lockfile/lockfile.h"

#include "support/scratch_dir.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>

namespace {

namespace fs = std::filesystem;

// Checks taking, moving and releasing the lock within one process, and what holder() reads from
// the file. Each test has its own scratch directory, so no lock file carries over.
class LockFile : public ::testing::Test {
 protected:
  test_support::ScratchDir m_scratch{"quillhold-lock-"};
  const fs::path m_dir = m_scratch.path();
};

TEST_F(LockFile, OnlyOneHolderAtATimeAndTheLockGoesWithItsHolder) {
  const fs::path file = m_dir / "quillhold.lock";
  {
    auto first = lockfile::Lock::try_acquire(file);
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(lockfile::Lock::holder(file), std::to_string(::getpid()));
    // A second open of the same file is another holder, even in this process.
    EXPECT_FALSE(lockfile::Lock::try_acquire(file).has_value());
    // The lock passes to `moved` without being released in between, as the next refusal shows.
    lockfile::Lock moved = std::move(*first);
    EXPECT_FALSE(lockfile::Lock::try_acquire(file).has_value());
  }
  EXPECT_TRUE(fs::exists(file)) << "the file stays; only the lock goes";
  EXPECT_TRUE(lockfile::Lock::try_acquire(file).has_value());
}

TEST_F(LockFile, StaleContentIsReplacedAndUnreadableHoldersAreEmpty) {
  const fs::path file = m_dir / "quillhold.lock";
  // The number does not fit into 32 bits, yet holder() returns it unchanged, without the words
  // behind it.
  std::ofstream(file) << "999999999999 left by an old holder\n";
  EXPECT_EQ(lockfile::Lock::holder(file), "999999999999");
  auto lock = lockfile::Lock::try_acquire(file);
  ASSERT_TRUE(lock.has_value());
  // The process id is shorter than the old number, so none of the old digits may remain behind it.
  EXPECT_EQ(lockfile::Lock::holder(file), std::to_string(::getpid()));
  EXPECT_EQ(lockfile::Lock::holder(m_dir / "absent.lock"), "");
}

TEST_F(LockFile, AFileThatCannotBeOpenedIsAnErrorNamingIt) {
  const fs::path file = m_dir / "no-such-directory" / "quillhold.lock";
  try {
    // A lock held elsewhere gives an empty result, but a missing directory throws.
    lockfile::Lock::try_acquire(file);
    FAIL() << "no error";
  } catch (const lockfile::Error& e) {
    EXPECT_NE(std::string(e.what()).find(file.string()), std::string::npos) << e.what();
  }
}

}  // namespace
