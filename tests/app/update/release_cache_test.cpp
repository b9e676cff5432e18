// tests/app/update/release_cache_test.cpp: which archives and unpacked trees leave the release
// cache.
#include "app/update/release_cache.h"

#include "support/scratch_dir.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <set>

namespace app {
namespace {

using test_support::ScratchDir;

// Checks what is cleared out of a directory of release archives and unpacked trees. names_in
// reduces a directory to the set of its entry names, so the tests can state the exact contents
// left after remove_stale_releases, which goes by the running and the bad version, or
// remove_release, which takes one version. The last test runs both in turn on the running
// version's tree, where the main file decides whether the tree may go.
std::set<std::string> names_in(const std::filesystem::path& dir) {
  std::set<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir))
    names.insert(entry.path().filename().string());
  return names;
}

TEST(ReleaseCache, RemovesReleasesOlderThanTheRunningOneAndTheBadOnes) {
  struct Case {
    std::string name;
    std::string running;
    std::optional<std::string> bad;
    std::set<std::string> kept;
  };
  // None of these has the form Quillhold-version.tar.gz, so they have to survive in every case,
  // even where 6.1 or 5.0 in the name is older than the running version.
  const std::set<std::string> others = {"Quillhold-x.tar.gz", "notes.txt", "Quillhold-6.1.zip",
                                        "Other-5.0.tar.gz"};
  const auto with_others = [&](std::set<std::string> names) {
    names.insert(others.begin(), others.end());
    return names;
  };
  // Being the running version outweighs being bad: with 6.2 both running and bad, its archive
  // stays. With 6.1 bad, the newer 6.2 is untouched.
  const std::vector<Case> cases = {
      {"6.0 runs", "6.0", std::nullopt,
       with_others({"Quillhold-6.0", "Quillhold-6.0.tar.gz", "Quillhold-6.1", "Quillhold-6.1.tar.gz",
                    "Quillhold-6.2.tar.gz"})},
      {"6.1 runs", "6.1", std::nullopt,
       with_others({"Quillhold-6.1", "Quillhold-6.1.tar.gz", "Quillhold-6.2.tar.gz"})},
      {"6.0 runs, 6.1 bad", "6.0", "6.1",
       with_others({"Quillhold-6.0", "Quillhold-6.0.tar.gz", "Quillhold-6.2.tar.gz"})},
      {"6.2 runs", "6.2", std::nullopt, with_others({"Quillhold-6.2.tar.gz"})},
      {"6.2 runs, 6.2 bad", "6.2", "6.2", with_others({"Quillhold-6.2.tar.gz"})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    for (const char* file : {"Quillhold-5.9.tar.gz", "Quillhold-6.0.tar.gz", "Quillhold-6.1.tar.gz",
                             "Quillhold-6.2.tar.gz", "Quillhold-x.tar.gz", "notes.txt",
                             "Quillhold-6.1.zip", "Other-5.0.tar.gz"})
      std::ofstream(dir / file) << "bytes";
    for (const char* tree : {"Quillhold-6.0", "Quillhold-6.1"}) {
      std::filesystem::create_directories(dir / tree / "lib");
      std::ofstream(dir / tree / "main") << "program";
    }
    std::optional<BadVersion> bad;
    if (c.bad) bad = BadVersion{*c.bad, "reason", {}};
    const auto removed = remove_stale_releases(dir.path(), c.running, bad);
    EXPECT_EQ(names_in(dir.path()), c.kept);
    // Eight files and two trees make ten entries, and a tree counts once. With 6.1 running, seven
    // stay and three are reported: the 5.9 archive, the 6.0 archive and the 6.0 tree.
    EXPECT_EQ(removed.size() + c.kept.size(), 10u);
  }
}

TEST(ReleaseCache, RemovingOneReleaseTakesItsArchiveAndTreeOnly) {
  ScratchDir dir;
  EXPECT_TRUE(remove_stale_releases(dir / "missing", "6.0", std::nullopt).empty());
  for (const char* file : {"Quillhold-6.1.tar.gz", "Quillhold-6.2.tar.gz"})
    std::ofstream(dir / file) << "bytes";
  // This tree holds no main, so remove_release takes it whole; the next test has one with main,
  // which is only emptied around that file.
  std::filesystem::create_directories(dir / "Quillhold-6.1" / "lib");
  remove_release(dir.path(), "6.1");
  remove_release(dir.path(), "7.0");  // nothing of it: no error
  EXPECT_EQ(names_in(dir.path()), std::set<std::string>{"Quillhold-6.2.tar.gz"});
}

TEST(ReleaseCache, TheRunningTreesProgramFileStaysForItsUpdateScript) {
  ScratchDir dir;
  std::ofstream(dir / "Quillhold-6.1.tar.gz") << "bytes";
  std::filesystem::create_directories(dir / "Quillhold-6.1" / "lib");
  std::ofstream(dir / "Quillhold-6.1" / "main") << "program";
  std::ofstream(dir / "Quillhold-6.1" / "root.json") << "{}";
  // The end of 6.1's probation, while the update script that started it still waits.
  remove_release(dir.path(), "6.1");
  EXPECT_EQ(names_in(dir.path()), std::set<std::string>{"Quillhold-6.1"});
  EXPECT_EQ(names_in(dir / "Quillhold-6.1"), std::set<std::string>{"main"});
  // A tree already reduced to main is neither touched nor reported again.
  EXPECT_TRUE(remove_stale_releases(dir.path(), "6.1", std::nullopt).empty());
  // The script has removed the program file once 6.1 ended: the next check takes the tree.
  std::filesystem::remove(dir / "Quillhold-6.1" / "main");
  EXPECT_EQ(remove_stale_releases(dir.path(), "6.1", std::nullopt),
            std::vector<std::string>{"Quillhold-6.1"});
  EXPECT_TRUE(names_in(dir.path()).empty());
}

}  // namespace
}  // namespace app
