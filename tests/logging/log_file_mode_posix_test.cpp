// tests/logging/log_file_mode_posix_test.cpp: the log file is not readable by every user.
#include "logging/log_file.h"

#include "support/scratch_dir.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace {

// Created anew at start-up and after every rotation, with the same mode both times.
TEST(LogFile, IsCreatedForOwnerAndGroupOnlyAlsoAfterARotation) {
  test_support::ScratchDir dir;
  auto path = dir / "backup.log";
  mode_t old_mask = ::umask(022);
  logging::LogFile file(path);
  file.write("eins\n");
  std::filesystem::rename(path, dir / "backup.log.1");
  file.write("zwei\n");
  ::umask(old_mask);
  for (const auto& p : {dir / "backup.log.1", path}) {
    SCOPED_TRACE(p.string());
    struct stat st {};
    ASSERT_EQ(::stat(p.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
  }
}

}  // namespace
