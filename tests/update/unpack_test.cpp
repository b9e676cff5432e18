// tests/update/unpack_test.cpp: unpacking a release archive, and what it refuses.
#include "archive_maker.h"
#include "private_mounts.h"
#include "support/file_text.h"
#include "support/scratch_dir.h"

#include "update/error.h"
#include "update/unpack.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include <sys/stat.h>
#include <unistd.h>

namespace update {
namespace {

using update_test::Entry;
using Kind = update_test::Entry::Kind;

// gtest builds a new fixture for each test, so every test starts in an empty scratch directory of
// its own.
class Unpack : public ::testing::Test {
 protected:
  test_support::ScratchDir m_scratch{"quillhold-unpack-"};
  // Must stay below m_scratch: members are initialised in order of declaration, and this one reads
  // the other.
  const std::filesystem::path m_dir = m_scratch.path();
};

using test_support::read_file;

// The two link kinds name their targets differently. A symbolic link's is relative to the
// directory the link is in ("data.txt"), a hard link's to the root of the archive
// ("lib/data.txt"), and the hard link comes after the file it refers to.
TEST_F(Unpack, UnpacksFilesDirectoriesModesAndInnerLinks) {
  update_test::make_archive(m_dir / "r.tar.gz",
                            {{"main", Kind::FILE, "#!/bin/sh\n", 04755},
                             {"root.json", Kind::FILE, "{}", 0644},
                             {"lib", Kind::DIR, "", 0755},
                             {"lib/data.txt", Kind::FILE, "data", 0600},
                             {"lib/current", Kind::SYMLINK, "data.txt"},
                             {"lib/copy.txt", Kind::HARDLINK, "lib/data.txt"}});
  unpack_archive(m_dir / "r.tar.gz", m_dir / "out");
  EXPECT_EQ(read_file(m_dir / "out/main"), "#!/bin/sh\n");
  EXPECT_EQ(read_file(m_dir / "out/lib/current"), "data");
  EXPECT_EQ(read_file(m_dir / "out/lib/copy.txt"), "data");
  struct stat info {};
  ASSERT_EQ(::stat((m_dir / "out/main").c_str(), &info), 0);
  // The mask 07777 drops the file type and keeps permissions and set-id bits, so 04755 in the
  // archive must arrive as 0755.
  EXPECT_EQ(info.st_mode & 07777, 0755u);  // executable, without set-user-id
}

TEST_F(Unpack, RefusesHostileEntriesAndLeavesNothingBehind) {
  struct Case {
    std::string name;
    Entry hostile;
    std::string reason;
  };
  // Paths are judged by where they lead. "lib/../../evil" enters one directory and leaves two,
  // ending one level above the output; the link target "lib/../.." does the same. Each reason is a
  // part of the expected message, so that an entry refused on other grounds still fails the test.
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
    // The bad entry sits between two good ones: `main` precedes it in the archive, so the refusal
    // may come after files were written, and these must go too.
    update_test::make_archive(archive, {{"main", Kind::FILE, "ok", 0755}, c.hostile,
                                        {"zzz", Kind::FILE, "after"}});
    // The same output directory for every case. That works only because each refusal removes it,
    // as unpack_archive does not accept an existing one.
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
  // Neither name climbs out by itself; the refusal has to come from "d" being a link when "d/x" is
  // reached.
  EXPECT_THROW(unpack_archive(m_dir / "r.tar.gz", m_dir / "out"), Error);
  EXPECT_FALSE(std::filesystem::exists(m_dir / "out"));
}

TEST_F(Unpack, RefusesAnArchiveThatIsNotOneAndAnExistingDirectory) {
  std::ofstream(m_dir / "bad.tar.gz") << "not gzip at all";
  EXPECT_THROW(unpack_archive(m_dir / "bad.tar.gz", m_dir / "out"), Error);
  EXPECT_FALSE(std::filesystem::exists(m_dir / "out"));
  // The archive is valid this time, so the existing directory is the only reason to refuse. It
  // must survive: the clean-up after a failure may remove only what the unpack itself created.
  update_test::make_archive(m_dir / "r.tar.gz", {{"main", Kind::FILE, "ok"}});
  std::filesystem::create_directory(m_dir / "exists");
  EXPECT_THROW(unpack_archive(m_dir / "r.tar.gz", m_dir / "exists"), Error);
  EXPECT_TRUE(std::filesystem::exists(m_dir / "exists"));
}

// Used on both sides of the mode comparison, so that a mismatch prints as "664" and not as 436.
std::string octal(unsigned mode) {
  std::ostringstream text;
  text << std::oct << mode;
  return text.str();
}

// Sets the process's umask while it lives.
class Umask {
 public:
  // umask() sets the new mask and returns the old one, the only portable way to learn it, so one
  // call does both.
  explicit Umask(mode_t mask) : m_before(::umask(mask)) {}
  Umask(const Umask&) = delete;
  Umask& operator=(const Umask&) = delete;
  ~Umask() { ::umask(m_before); }

 private:
  mode_t m_before;
};

// Nothing unpacked is writable by group or other, whatever the archive and the umask say:
// another user could replace a 0777 `main` before the update script runs it as root. The
// owner's bits and the execute bits stay; set-id bits go.
TEST_F(Unpack, NothingUnpackedIsWritableByGroupOrOther) {
  const std::vector<Entry> entries = {
      {"main", Kind::FILE, "x", 0777},    {"dir", Kind::DIR, "", 0777},
      {"setgid", Kind::FILE, "x", 02755}, {"setuid", Kind::FILE, "x", 04755},
      {"shared", Kind::FILE, "x", 0666},  {"private", Kind::FILE, "x", 0600},
      {"sgid-dir", Kind::DIR, "", 02775}, {"unlisted/file", Kind::FILE, "x", 0664}};
  // Each mode is the archive's without set-id bits and without 022: 0777 becomes 0755, 0666
  // becomes 0644, 02775 becomes 0755, and 0600 stays. "." and "unlisted" have no entry of their
  // own and must still come out as 0755.
  const std::vector<std::pair<std::string, unsigned>> expected = {
      {".", 0755},      {"main", 0755},    {"dir", 0755},     {"setgid", 0755},
      {"setuid", 0755}, {"shared", 0644},  {"private", 0600}, {"sgid-dir", 0755},
      {"unlisted", 0755}, {"unlisted/file", 0644}};
  update_test::make_archive(m_dir / "r.tar.gz", entries);
  {
    // A mask of 0 takes no bits away, so a directory made with 0777 would keep them all. The block
    // ends right after the unpack, which restores the old mask before the checks.
    Umask open(0);  // what the directories the archive does not list would get
    unpack_archive(m_dir / "r.tar.gz", m_dir / "out");
  }
  for (const auto& [name, mode] : expected) {
    SCOPED_TRACE(name);
    struct stat info {};
    // lstat reports on the entry itself and would not follow a link.
    ASSERT_EQ(::lstat((m_dir / "out" / name).c_str(), &info), 0);
    EXPECT_EQ(octal(info.st_mode & 07777), octal(mode));
  }
}

// A full disk during the unpack: the first failed write fails it (not a `main` padded with
// zeros), and nothing of it stays behind. On a 2 MiB tmpfs of its own, and with the archive on that same volume.
TEST_F(Unpack, AFullDiskFailsTheUnpackAndLeavesNothingBehind) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounting a tmpfs needs root";
  if (!update_test::in_private_mount_namespace()) return;
  // `root.json` fits on the volume and `main`, at 6 MiB, does not, so the error must name "main".
  // Its content compresses well, which lets the archive itself fit in 2 MiB in the second case.
  const std::vector<Entry> entries = {
      {"root.json", Kind::FILE, "{}"},
      {"main", Kind::FILE, update_test::compressible(6 << 20), 0755},
      {"zzz", Kind::FILE, "after"}};
  struct Case {
    std::string name;
    bool archive_on_the_volume;
  };
  const Case cases[] = {{"the unpack on a volume of its own", false},
                        {"the archive and the unpack on one volume", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Made inside the loop, so each case starts on an empty volume and unmounts it at the end.
    update_test::Tmpfs disk(m_dir / "disk", 2 << 20);
    const auto archive = (c.archive_on_the_volume ? disk.dir() : m_dir) / "r.tar.gz";
    update_test::make_archive(archive, entries);
    // Measured once the archive is written, because in the second case it takes up space on this
    // volume too. Equality at the end then means that only the unpack's own bytes were given back.
    const std::uint64_t used = disk.used_bytes();
    const auto out = disk.dir() / "Quillhold-6.1";
    try {
      unpack_archive(archive, out);
      ADD_FAILURE() << "unpacked onto a full disk";
    } catch (const Error& error) {
      EXPECT_THAT(error.what(), ::testing::HasSubstr("entry \"main\""));
      EXPECT_THAT(error.what(), ::testing::HasSubstr("No space left on device"));
    }
    EXPECT_FALSE(std::filesystem::exists(out)) << "half-unpacked directory left";
    EXPECT_EQ(disk.used_bytes(), used) << "the failed unpack still takes space";
  }
}

}  // namespace
}  // namespace update
