// tests/logging/log_file_posix_test.cpp: the log file on POSIX: not readable by every user,
// and a directory removed under the open file.
#include "logging/log_file.h"

#include "support/file_text.h"
#include "support/scratch_dir.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>

namespace {

using test_support::read_file;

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

// POSIX lets a directory go with the log file open in it; Windows does not.
TEST(LogFile, FailureToReopenNamesTheFileAndTheNextWriteTriesAgain) {
  test_support::ScratchDir dir;
  auto sub = dir / "log";
  std::filesystem::create_directory(sub);
  auto path = sub / "backup.log";
  logging::LogFile file(path);
  std::filesystem::remove_all(sub);
  try {
    file.write("verloren\n");
    FAIL() << "no failure";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find(path.string()), std::string::npos) << e.what();
  }
  std::filesystem::create_directory(sub);
  file.write("wieder da\n");
  EXPECT_EQ(read_file(path), "wieder da\n");
}

}  // namespace
