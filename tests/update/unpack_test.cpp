// tests/update/unpack_test.cpp: unpacking a release archive, and what it refuses.
#include "archive_maker.h"

#include "update/error.h"
#include "update/unpack.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

#include <sys/stat.h>

namespace update {
namespace {

using update_test::Entry;
using Kind = update_test::Entry::Kind;

class Unpack : public ::testing::Test {
 protected:
  void SetUp() override {
    m_dir = std::filesystem::temp_directory_path() /
            ("unpack_test_" + std::to_string(::getpid()) + "_" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(m_dir);
    std::filesystem::create_directories(m_dir);
  }
  void TearDown() override { std::filesystem::remove_all(m_dir); }
  std::filesystem::path m_dir;
};

std::string read(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST_F(Unpack, UnpacksFilesDirectoriesModesAndInnerLinks) {
  update_test::make_archive(m_dir / "r.tar.gz",
                            {{"main", Kind::FILE, "#!/bin/sh\n", 04755},
                             {"root.json", Kind::FILE, "{}", 0644},
                             {"lib", Kind::DIR, "", 0755},
                             {"lib/data.txt", Kind::FILE, "data", 0600},
                             {"lib/current", Kind::SYMLINK, "data.txt"},
                             {"lib/copy.txt", Kind::HARDLINK, "lib/data.txt"}});
  unpack_archive(m_dir / "r.tar.gz", m_dir / "out");
  EXPECT_EQ(read(m_dir / "out/main"), "#!/bin/sh\n");
  EXPECT_EQ(read(m_dir / "out/lib/current"), "data");
  EXPECT_EQ(read(m_dir / "out/lib/copy.txt"), "data");
  struct stat info {};
  ASSERT_EQ(::stat((m_dir / "out/main").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0755u);  // executable, without set-user-id
}

TEST_F(Unpack, RefusesHostileEntriesAndLeavesNothingBehind) {
  struct Case {
    std::string name;
    Entry hostile;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"absolute path", {"/tmp/evil", Kind::FILE, "x"}, "path is absolute"},
      {"dot-dot component", {"lib/../../evil", Kind::FILE, "x"}, "climbs with"},
      {"dot-dot at the start", {"../evil", Kind::FILE, "x"}, "climbs with"},
      {"character device", {"tty", Kind::CHAR_DEVICE}, "device file"},
      {"fifo", {"pipe", Kind::FIFO}, "device file"},
      {"absolute symlink", {"etc", Kind::SYMLINK, "/etc"}, "symbolic link pointing outside"},
      {"climbing symlink", {"up", Kind::SYMLINK, "lib/../.."}, "symbolic link pointing outside"},
      {"hard link outside", {"pw", Kind::HARDLINK, "/etc/passwd"}, "hard link"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto archive = m_dir / (c.name + ".tar.gz");
    update_test::make_archive(archive, {{"main", Kind::FILE, "ok", 0755}, c.hostile,
                                        {"zzz", Kind::FILE, "after"}});
    const auto out = m_dir / "out";
    try {
      unpack_archive(archive, out);
      ADD_FAILURE() << "unpacked";
    } catch (const Error& error) {
      EXPECT_THAT(error.what(), ::testing::HasSubstr(c.reason));
      EXPECT_THAT(error.what(), ::testing::HasSubstr(archive.string()));
    }
    EXPECT_FALSE(std::filesystem::exists(out)) << "half-unpacked directory left";
  }
  EXPECT_FALSE(std::filesystem::exists("/tmp/evil"));
}

TEST_F(Unpack, RefusesWritingThroughALinkInTheArchive) {
  // "d" points at the directory itself, which is inside; writing "d/x" would go through it.
  update_test::make_archive(m_dir / "r.tar.gz", {{"d", Kind::SYMLINK, "."},
                                                 {"d/x", Kind::FILE, "through the link"}});
  EXPECT_THROW(unpack_archive(m_dir / "r.tar.gz", m_dir / "out"), Error);
  EXPECT_FALSE(std::filesystem::exists(m_dir / "out"));
}

TEST_F(Unpack, RefusesAnArchiveThatIsNotOneAndAnExistingDirectory) {
  std::ofstream(m_dir / "bad.tar.gz") << "not gzip at all";
  EXPECT_THROW(unpack_archive(m_dir / "bad.tar.gz", m_dir / "out"), Error);
  EXPECT_FALSE(std::filesystem::exists(m_dir / "out"));
  update_test::make_archive(m_dir / "r.tar.gz", {{"main", Kind::FILE, "ok"}});
  std::filesystem::create_directory(m_dir / "exists");
  EXPECT_THROW(unpack_archive(m_dir / "r.tar.gz", m_dir / "exists"), Error);
  EXPECT_TRUE(std::filesystem::exists(m_dir / "exists"));
}

}  // namespace
}  // namespace update
