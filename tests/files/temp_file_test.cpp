// tests/files/temp_file_test.cpp: temporary files, atomic replacement and new files under
// fresh random names, on each system's file functions.
#include "files/temp_file.h"

#include "files/long_path.h"
#include "support/scratch_dir.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using test_support::ScratchDir;

// Binary mode keeps "\r\n" as written, which the new-file tests compare. A file that cannot be
// opened gives "" rather than an exception, so a missing file shows up as a failed comparison.
std::string read(const std::filesystem::path& file) {
  std::ifstream in(files::long_path(file), std::ios::binary);
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

// Counts files, links and directories directly in `dir`, without descending. The tests expect 1
// after a write, so a leftover temporary file would make it 2.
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
    // Both objects live at once with the same directory and prefix, so their names must differ.
    // `dropped` is neither finished nor moved: leaving the scope has to delete its file, while the
    // moved one must survive the same exit.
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
  // The new text is far longer than "old", and the whole of it is compared after the move.
  temp.write(std::string(100000, 'n'));
  temp.finish();
  temp.move_to(target);
  EXPECT_EQ(read(target), std::string(100000, 'n'));
  EXPECT_EQ(entries(dir.path()), 1u);
}

TEST(TempFile, WriteFileAtomicallyReplacesAndLeavesNothingBehind) {
  ScratchDir dir;
  const auto target = dir.path() / "timestamp.json";
  // The lengths run 5, 14, 1: the first round creates the file, the second grows it, the third
  // shrinks it. Overwriting in place without truncating would leave "3econd, longer".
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
    // The constructor itself must throw, as nothing is written before the failure line.
    files::TempFile temp(missing, "x-");
    ADD_FAILURE() << "created";
  } catch (const files::Error& e) {
    EXPECT_NE(std::string(e.what()).find(missing.string()), std::string::npos) << e.what();
  }
  EXPECT_THROW(files::write_file_atomically(missing / "a", "x"), files::Error);
}

TEST(TempFile, PathsLongerThanTheOldWindowsLimitWork) {
  // A percent-encoded name of 249 bytes under a deep cache directory: past the 260
  // characters of MAX_PATH, and near the 255 bytes a name may have (the temporary
  // name, this name plus a suffix, passed them).
  ScratchDir dir;
  // These four names and the file name add up to 60 + 9 + 12 + 7 + 249 = 337 characters, so the
  // path passes 260 wherever the scratch directory lies.
  const auto deep = dir.path() / std::string(60, 'd') / "Quillhold" / "update_cache" / "targets";
  std::filesystem::create_directories(files::long_path(deep));
  const auto target = deep / (std::string(240, 'n') + "%2Ftar.gz");
  ASSERT_GT(target.string().size(), 260u);
  // The first call creates the target and the second replaces it, so both cases meet the long
  // path.
  files::write_file_atomically(target, "long");
  files::write_file_atomically(target, "longer");
  EXPECT_EQ(read(target), "longer");
  EXPECT_EQ(entries(deep), 1u);
}

// New files: exclusive creation under fresh random names.
class NewFile : public ::testing::Test {
 protected:
  // Must stay declared before `m_dir`, which is initialised from it. Each test gets its own
  // fixture and so an empty directory.
  test_support::ScratchDir m_scratch{"quillhold-new-file-"};
  const fs::path m_dir = m_scratch.path();
};

TEST_F(NewFile, CreatesANewFileUnderPrefixRandomPartAndSuffix) {
  const auto first = files::create_new_file(m_dir, "pre_", ".bat", "one\r\n");
  const auto second = files::create_new_file(m_dir, "pre_", ".bat", "two\r\n");
  EXPECT_NE(first, second);
  for (const auto& path : {first, second}) {
    SCOPED_TRACE(path);
    EXPECT_EQ(path.parent_path(), m_dir);
    const auto name = path.filename().string();
    // An assertion that ends the test, because `substr(20)` below throws on a name shorter than
    // 20.
    ASSERT_EQ(name.size(), 4 + 16 + 4);
    EXPECT_EQ(name.substr(0, 4), "pre_");
    // The search starts after "pre_" and must first stop at the dot, index 20, so indexes 4 to 19
    // are all lowercase hex digits.
    EXPECT_EQ(name.find_first_not_of("0123456789abcdef", 4), 20u);
    EXPECT_EQ(name.substr(20), ".bat");
  }
  EXPECT_EQ(read(first), "one\r\n");
  EXPECT_EQ(read(second), "two\r\n");
}

TEST_F(NewFile, NeverOpensWhatAlreadyHasTheName) {
  // Names are taken by a file, a directory and, where the system has them, a dangling link.
  // Each stays as it was and the link's target is not created.
  std::ofstream(m_dir / "p_file.s") << "old";
  fs::create_directory(m_dir / "p_dir.s");
  // Where links are refused the error lands here instead of throwing, and "p_link.s" stays a free
  // name.
  std::error_code no_links;
  fs::create_symlink(m_dir / "target", m_dir / "p_link.s", no_links);
  std::vector<std::string> names = {"file", "dir", "link", "free"};
  std::size_t next = 0;
  // The callback supplies the random part, one name per attempt. `at` throws after the fourth, so
  // a creation that kept retrying would fail instead of looping.
  const auto path = files::create_new_file(m_dir, "p_", ".s", "new",
                                            [&] { return names.at(next++); });
  EXPECT_EQ(path, m_dir / (no_links ? "p_link.s" : "p_free.s"));
  EXPECT_EQ(read(path), "new");
  EXPECT_EQ(read(m_dir / "p_file.s"), "old");
  EXPECT_TRUE(fs::is_directory(m_dir / "p_dir.s"));
  // Creating through the dangling link would have made this file.
  EXPECT_FALSE(fs::exists(m_dir / "target"));
}

TEST_F(NewFile, FailsNamingTheDirectoryWhenEveryNameIsTaken) {
  std::ofstream(m_dir / "p_same.s") << "old";
  try {
    // The same name comes back on every call, so the test ends only if the number of attempts is
    // bounded.
    files::create_new_file(m_dir, "p_", ".s", "new", [] { return std::string("same"); });
    ADD_FAILURE() << "created";
  } catch (const files::Error& failure) {
    EXPECT_NE(std::string(failure.what()).find(m_dir.string()), std::string::npos);
  }
  EXPECT_EQ(read(m_dir / "p_same.s"), "old");
}

TEST_F(NewFile, FailsNamingTheFileWhenTheDirectoryIsMissing) {
  try {
    files::create_new_file(m_dir / "missing", "p_", ".s", "new", [] { return std::string("x"); });
    ADD_FAILURE() << "created";
  } catch (const files::Error& failure) {
    // Here the message must hold the full file path, generated part included, not just the
    // directory as when all names are taken.
    EXPECT_NE(std::string(failure.what()).find((m_dir / "missing" / "p_x.s").string()),
              std::string::npos)
        << failure.what();
  }
}

}  // namespace
