// Tests of the restore drill's picking: which of restic's listed nodes count, the bounds of
// FILES and MAX_MB, the equal chances of reservoir sampling, restic's times, and the forms of
// a snapshot's path on each system.
#include "app/care/drill_sample.h"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <vector>

namespace app {
namespace {

using Node = nlohmann::json;  // one record of restic's listing
using files::FileFacts;

constexpr std::int64_t MTIME = 1'767'562'698'123'456'789;  // 2026-01-04T21:38:18.123456789Z
// The 1000 ns match the ctime text in node(), which ends in 457789 where the mtime ends in 456789.
// Constants and texts have to change together, or no file would look unchanged.
constexpr std::int64_t CTIME = MTIME + 1000;

// Builds a listing record whose two times equal MTIME and CTIME. For a path without a slash, npos
// + 1 wraps to 0 and the name is the whole path.
Node node(const std::string& path, std::uint64_t size, const char* type = "file") {
  return {{"name", path.substr(path.rfind('/') + 1)},
          {"type", type},
          {"path", path},
          {"size", size},
          {"mtime", "2026-01-04T21:38:18.123456789Z"},
          {"ctime", "2026-01-04T21:38:18.123457789Z"},
          {"struct_type", "node"}};
}

TEST(DrillSample, ResticsTimesAreReadToTheNanosecondWithTheirOffset) {
  // An offset is subtracted to reach UTC: 22:38 at +01:00 and 20:08 at -01:30 are both 21:38. A
  // short fraction is filled with zeros, so .1234567 is 123456700 ns, 89 less than MTIME. Times
  // before 1970 are negative and valid, hence nullopt and not -1 for text that cannot be read.
  const std::pair<const char*, std::optional<std::int64_t>> cases[] = {
      {"2026-01-04T21:38:18.123456789Z", MTIME},
      {"2026-01-04T22:38:18.123456789+01:00", MTIME},
      {"2026-01-04T20:08:18.123456789-01:30", MTIME},
      {"2026-01-04T21:38:18.1234567Z", MTIME - 89},
      {"1970-01-01T00:00:00Z", 0},
      {"1969-12-31T23:59:59.999999999Z", -1},
      {"0001-01-01T00:00:00Z", std::nullopt},  // beyond 64 bits of nanoseconds
      {"9999-12-31T23:59:59Z", std::nullopt},
      {"2026-01-04 21:38:18Z", std::nullopt},
      {"2026-01-04T21:38:18", std::nullopt},
      {"2026-13-04T21:38:18Z", std::nullopt},
      {"2026-01-04T21:38:18.Z", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [text, ns] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(rfc3339_ns(text), ns);
  }
}

TEST(DrillSample, OnlyRegularFilesWhoseLiveCopyIsAsRecordedCount) {
  // The live copy of each path as the test's file system shows it.
  const std::map<std::string, FileFacts> live = {
      {"/d/same", {10, MTIME, CTIME}},
      {"/d/size", {11, MTIME, CTIME}},
      {"/d/mtime", {10, MTIME + 1, CTIME}},
      {"/d/ctime", {10, MTIME, CTIME + 1}},  // written, the modification time put back
      {"/d/empty", {0, MTIME, CTIME}},
      {"/d/big", {2000, MTIME, CTIME}},
      {"/d/dir", {10, MTIME, CTIME}},
      {"/d/link", {10, MTIME, CTIME}},
      {"/d/a[1]*?.txt", {10, MTIME, CTIME}},
  };
  struct Case {
    Node node;
    Platform platform;
    bool counts;
  };
  // Each refused node fails for one reason. The live copies of the directory, the link and the
  // empty file match their records exactly, so only the type or the size of 0 can rule them out.
  const Case cases[] = {
      {node("/d/same", 10), Platform::linux, true},
      {node("/d/size", 10), Platform::linux, false},
      {node("/d/mtime", 10), Platform::linux, false},
      {node("/d/ctime", 10), Platform::linux, false},
      {node("/d/missing", 10), Platform::linux, false},
      {node("/d/empty", 0), Platform::linux, false},
      {node("/d/big", 2000), Platform::linux, false},  // beyond MAX_MB on its own
      {node("/d/dir", 10, "dir"), Platform::linux, false},
      {node("/d/link", 10, "symlink"), Platform::linux, false},
      {node("/d/a[1]*?.txt", 10), Platform::linux, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.node.dump());
    // Takes up to 5 files and 1000 bytes, with 1 as the seed. The lookup answers from the map, so
    // no real file is touched, and nullopt stands for a file that is gone.
    DrillSample sample(5, 1000, c.platform,
                       [&](const std::string& path) -> std::optional<FileFacts> {
                         auto found = live.find(path);
                         if (found == live.end()) return std::nullopt;
                         return found->second;
                       },
                       1);
    sample.offer(c.node);
    const auto picked = sample.picked();
    EXPECT_EQ(picked.size(), c.counts ? 1u : 0u);
    if (c.counts) {
      EXPECT_EQ(picked[0].path, c.node["path"]);
    }
  }
  // Without a change time recorded, or on Windows (none kept), only size and mtime count.
  Node no_ctime = node("/d/ctime", 10);
  // The live change time below is CTIME + 1, which would rule the file out if it were compared. It
  // counts only because the record has none to compare with.
  no_ctime.erase("ctime");
  for (const auto& [what, platform, n] :
       {std::tuple{"no ctime recorded", Platform::linux, no_ctime},
        std::tuple{"Windows", Platform::windows, node("/C/d/ctime", 10)}}) {
    SCOPED_TRACE(what);
    DrillSample sample(5, 1000, platform,
                       [&](const std::string& path) -> std::optional<FileFacts> {
                         // The lookup is asked with the path as the snapshot has it, /C/d/ctime,
                         // also on Windows; a path already turned into C:\d\ctime would find
                         // nothing here.
                         if (path != "/d/ctime" && path != "/C/d/ctime") return std::nullopt;
                         FileFacts facts{10, MTIME, std::nullopt};
                         // On Windows the live facts stay without a change time although the node
                         // records one, so the comparison must also be skipped when only the live
                         // side lacks it.
                         if (platform == Platform::linux) facts.ctime_ns = CTIME + 1;
                         return facts;
                       },
                       1);
    sample.offer(n);
    EXPECT_EQ(sample.picked().size(), 1u);
  }
}

TEST(DrillSample, NeverMoreThanFilesNorMaxBytesAndEveryFileHasAnEqualChance) {
  const auto same = [](const std::string&) { return std::optional<FileFacts>(FileFacts{100, MTIME, CTIME}); };
  struct Case {
    int files;
    long long max_bytes;
    std::size_t expected;
  };
  // Thirty files of 100 bytes are offered, so the smallest of 30, FILES and the whole hundreds in
  // the byte limit decides: 550 bytes allow 5 files, and a limit of 50 files still yields only 30.
  for (const Case& c : {Case{20, 1'000'000, 20}, Case{20, 550, 5}, Case{1, 100, 1}, Case{50, 1'000'000, 30}}) {
    SCOPED_TRACE(std::to_string(c.files) + " files, " + std::to_string(c.max_bytes) + " bytes");
    DrillSample sample(c.files, c.max_bytes, Platform::linux, same, 7);
    for (int i = 0; i < 30; ++i) sample.offer(node("/d/f" + std::to_string(i), 100));
    const auto picked = sample.picked();
    EXPECT_EQ(picked.size(), c.expected);
    // A set drops duplicates, so equal sizes show that no file was picked twice.
    std::set<std::string> distinct;
    for (const auto& file : picked) distinct.insert(file.path);
    EXPECT_EQ(distinct.size(), picked.size());
  }
  // 10 of 100 files kept 1,000 times at random: each is kept about 100 times (standard
  // deviation 9.5), the first as often as the last; a bias to either end shows far beyond.
  std::vector<Node> nodes;
  for (int i = 0; i < 100; ++i) nodes.push_back(node("/d/f" + std::to_string(i), 100));
  std::map<std::string, int> kept;
  // The run number is the seed, so the thousand draws differ from each other but are the same in
  // each test run, and the bounds below cannot fail by chance now and then.
  for (std::uint64_t seed = 0; seed < 1000; ++seed) {
    DrillSample sample(10, 1'000'000, Platform::linux, same, seed);
    for (const auto& n : nodes) sample.offer(n);
    for (const auto& file : sample.picked()) ++kept[file.path];
  }
  // A file that was never kept has no entry in the map, and the loop below would pass over it.
  // This count is what catches it.
  EXPECT_EQ(kept.size(), 100u);
  for (const auto& [path, times] : kept) {
    SCOPED_TRACE(path);
    // The bounds lie 45 either side of the expected 100, between four and five standard
    // deviations.
    EXPECT_GT(times, 55);
    EXPECT_LT(times, 145);
  }
}

TEST(DrillSample, PathsOnEachSystem) {
  struct Case {
    const char* path;
    Platform platform;
    // Without a value in live, the path names no place on this system; without one in include, no
    // pattern can match exactly this file.
    std::optional<std::string> live, include;
    std::string restored;  // into "T" (Linux) or "C:\T" (Windows)
  };
  const Case cases[] = {
      {"/home/x/a.txt", Platform::linux, "/home/x/a.txt", "/home/x/a.txt", "T/home/x/a.txt"},
      {"/d/a[1].txt", Platform::linux, "/d/a[1].txt", "/d/a\\[1\\].txt", "T/d/a[1].txt"},
      {"/d/st*r?.txt", Platform::linux, "/d/st*r?.txt", "/d/st\\*r\\?.txt", "T/d/st*r?.txt"},
      {"/d/back\\slash", Platform::linux, "/d/back\\slash", "/d/back\\\\slash", "T/d/back\\slash"},
      {"/C/Users/x/a.txt", Platform::windows, "C:\\Users\\x\\a.txt", "/C/Users/x/a.txt",
       "C:\\T\\C\\Users\\x\\a.txt"},
      {"/C/a[1].txt", Platform::windows, "C:\\a[1].txt", std::nullopt, "C:\\T\\C\\a[1].txt"},
      {"/relative", Platform::windows, std::nullopt, "/relative", "C:\\T\\relative"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(live_path(c.path, c.platform), c.live);
    EXPECT_EQ(include_pattern(c.path, c.platform), c.include);
    EXPECT_EQ(restored_path(c.platform == Platform::windows ? "C:\\T" : "T", c.path, c.platform),
              c.restored);
  }
}

}  // namespace
}  // namespace app
