// tests/files/temp_file_test.cpp: temporary files and atomic replacement, on each system's
// file functions.
#include "files/temp_file.h"

#include "files/long_path.h"
#include "support/scratch_dir.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace {

using test_support::ScratchDir;

std::string read(const std::filesystem::path& file) {
  std::ifstream in(files::long_path(file), std::ios::binary);
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

std::size_t entries(const std::filesystem::path& dir) {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& entry :
       std::filesystem::directory_iterator(files::long_path(dir)))
    ++n;
  return n;
}

TEST(TempFile, IsRemovedUnlessMovedToItsPlace) {
  ScratchDir dir;
  std::filesystem::path kept;
  {
    files::TempFile dropped(dir.path(), "x-");
    dropped.write("gone");
    files::TempFile temp(dir.path(), "x-");
    EXPECT_NE(temp.path(), dropped.path());
    temp.write("kept");
    temp.finish();
    kept = dir.path() / "kept";
    temp.move_to(kept);
  }
  EXPECT_EQ(entries(dir.path()), 1u);
  EXPECT_EQ(read(kept), "kept");
}

TEST(TempFile, MoveToReplacesAnExistingFile) {
  // rename() refuses this on Windows; the move must not.
  ScratchDir dir;
  const auto target = dir.path() / "root.json";
  std::ofstream(target) << "old";
  files::TempFile temp(dir.path(), "root.json.tmp-");
  temp.write(std::string(100000, 'n'));
  temp.finish();
  temp.move_to(target);
  EXPECT_EQ(read(target), std::string(100000, 'n'));
  EXPECT_EQ(entries(dir.path()), 1u);
}

TEST(TempFile, WriteFileAtomicallyReplacesAndLeavesNothingBehind) {
  ScratchDir dir;
  const auto target = dir.path() / "timestamp.json";
  for (const char* text : {"first", "second, longer", "3"}) {
    SCOPED_TRACE(text);
    files::write_file_atomically(target, text);
    EXPECT_EQ(read(target), text);
    EXPECT_EQ(entries(dir.path()), 1u);
  }
}

TEST(TempFile, FailuresNameThePath) {
  ScratchDir dir;
  const auto missing = dir.path() / "no-such-dir";
  try {
    files::TempFile temp(missing, "x-");
    ADD_FAILURE() << "created";
  } catch (const files::Error& e) {
    EXPECT_NE(std::string(e.what()).find(missing.string()), std::string::npos) << e.what();
  }
  EXPECT_THROW(files::write_file_atomically(missing / "a", "x"), files::Error);
}

TEST(TempFile, PathsLongerThanTheOldWindowsLimitWork) {
  // A percent-encoded name of 249 bytes under a deep cache directory: past the 260
  // characters of MAX_PATH, and near the 255 bytes a name may have (issue 11: the temporary
  // name, this name plus a suffix, passed them).
  ScratchDir dir;
  const auto deep = dir.path() / std::string(60, 'd') / "Quillhold" / "update_cache" / "targets";
  std::filesystem::create_directories(files::long_path(deep));
  const auto target = deep / (std::string(240, 'n') + "%2Ftar.gz");
  ASSERT_GT(target.string().size(), 260u);
  files::write_file_atomically(target, "long");
  files::write_file_atomically(target, "longer");
  EXPECT_EQ(read(target), "longer");
  EXPECT_EQ(entries(deep), 1u);
}

}  // namespace
