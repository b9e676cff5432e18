// Tests for update/new_file.h: exclusive creation under fresh random names.
#include "update/new_file.h"

#include "update/error.h"

#include "support/scratch_dir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

// Checks that create_new_file writes its content to a file that did not exist before, and reports
// failure as update::Error. Each test gets its own scratch directory from the fixture, so names
// taken in one cannot disturb another. The first test uses the built-in random names; the others
// pass a name source as the last argument to force collisions or a known path. Contents are read
// back in binary, so "\r\n" is compared byte for byte.
std::string read(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

class NewFile : public ::testing::Test {
 protected:
  // Declared before m_dir, which is initialised from it: members are initialised in the order of
  // their declaration.
  test_support::ScratchDir m_scratch{"quillhold-new-file-"};
  const fs::path m_dir = m_scratch.path();
};

TEST_F(NewFile, CreatesANewFileUnderPrefixRandomPartAndSuffix) {
  const auto first = update::create_new_file(m_dir, "pre_", ".bat", "one\r\n");
  const auto second = update::create_new_file(m_dir, "pre_", ".bat", "two\r\n");
  EXPECT_NE(first, second);
  for (const auto& path : {first, second}) {
    SCOPED_TRACE(path);
    EXPECT_EQ(path.parent_path(), m_dir);
    const auto name = path.filename().string();
    // "pre_", 16 random digits and ".bat" make 24 characters. This is an ASSERT because substr(20)
    // below throws on a shorter name.
    ASSERT_EQ(name.size(), 4 + 16 + 4);
    EXPECT_EQ(name.substr(0, 4), "pre_");
    // The search starts after the prefix, and the first character that is no lowercase hex digit
    // must be the suffix's dot, at 4 + 16 = 20.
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
  // Takes the error instead of an exception where links cannot be made; "link" is then a free
  // name, and the expected path below changes with it.
  std::error_code no_links;
  fs::create_symlink(m_dir / "target", m_dir / "p_link.s", no_links);
  std::vector<std::string> names = {"file", "dir", "link", "free"};
  std::size_t next = 0;
  // Hands out the names in order, one for each attempt. Asking for more than the list holds makes
  // at() throw, which fails the test.
  const auto path = update::create_new_file(m_dir, "p_", ".s", "new",
                                            [&] { return names.at(next++); });
  EXPECT_EQ(path, m_dir / (no_links ? "p_link.s" : "p_free.s"));
  EXPECT_EQ(read(path), "new");
  EXPECT_EQ(read(m_dir / "p_file.s"), "old");
  EXPECT_TRUE(fs::is_directory(m_dir / "p_dir.s"));
  // An open that followed the dangling link would have created this file.
  EXPECT_FALSE(fs::exists(m_dir / "target"));
}

TEST_F(NewFile, FailsNamingTheDirectoryWhenEveryNameIsTaken) {
  std::ofstream(m_dir / "p_same.s") << "old";
  try {
    // The same taken name each time: the call can return only by giving up after a limited number
    // of attempts.
    update::create_new_file(m_dir, "p_", ".s", "new", [] { return std::string("same"); });
    ADD_FAILURE() << "created";
  } catch (const update::Error& failure) {
    EXPECT_NE(std::string(failure.what()).find(m_dir.string()), std::string::npos);
  }
  EXPECT_EQ(read(m_dir / "p_same.s"), "old");
}

TEST_F(NewFile, FailsNamingTheFileWhenTheDirectoryIsMissing) {
  try {
    // A missing directory is not a taken name, so the error has to name the file it tried, p_x.s,
    // rather than only the directory.
    update::create_new_file(m_dir / "missing", "p_", ".s", "new", [] { return std::string("x"); });
    ADD_FAILURE() << "created";
  } catch (const update::Error& failure) {
    EXPECT_NE(std::string(failure.what()).find((m_dir / "missing" / "p_x.s").string()),
              std::string::npos)
        << failure.what();
  }
}

}  // namespace
