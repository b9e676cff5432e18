// tests/update/rollout_test.cpp: the staged rollout: the share in a release's metadata, the
// installation id kept on disk, and 200 simulated installations taking a release as its
// share widens.
#include "update/rollout.h"
#include "support/file_text.h"

#include "support/scratch_dir.h"
#include "tuf/hashing.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <set>

namespace update {
namespace {

using Json = nlohmann::ordered_json;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

constexpr int FLEET = 200;

using test_support::read_file;

// Fixed ids shaped like drawn ones, so that the simulation gives the same figures on every
// run: a failure then points at the code, never at an unlucky draw.
std::vector<std::string> fleet_ids() {
  std::vector<std::string> ids;
  // A SHA-256 in hexadecimal has 64 digits; the first 32 give the length of a drawn id.
  for (int i = 0; i < FLEET; ++i)
    ids.push_back(tuf::hash_hex("sha256", "machine " + std::to_string(i)).substr(0, 32));
  return ids;
}

// The ids that get `version` at this share. The result is a sorted set, which std::includes needs
// when the test compares two shares.
std::set<std::string> admitted(const std::vector<std::string>& ids, const std::string& version,
                               int percent) {
  std::set<std::string> taken;
  for (const auto& id : ids)
    if (rollout_admits(id, version, percent)) taken.insert(id);
  return taken;
}

// 32 lower-case hexadecimal digits (gtest's regular expressions on Windows know no classes).
bool looks_like_id(const std::string& text) {
  return text.size() == 32 && text.find_first_not_of("0123456789abcdef") == std::string::npos;
}

// A release as newest_release would hand it to the admission check. `version` must parse, since
// the result is dereferenced unchecked. The path matters because the debug lines name the release
// by it.
Release release(const std::string& version, const Json& custom) {
  Release r{*parse_version(version), {}, custom};
  r.target.path = "Quillhold-" + version + ".tar.gz";
  return r;
}

// Separates a missing share from a bad one: no metadata or no rollout_percent means 100, while a
// value that is not a whole number from 0 to 100 gives no percentage at all.
TEST(Rollout, TheShareIsAWholePercentageOrOffersTheReleaseToNone) {
  struct Case {
    std::string name;
    Json custom;
    std::optional<int> percent;
  };
  // Some values would pass a careless conversion. 4294967396 is 2^32 + 100 and would shrink to 100
  // in a 32-bit int, true would become 1, and 12.5 would become 12. The invalid UTF-8 matters for
  // the message: the JSON library's dump() throws on such text by default, so it cannot simply be
  // quoted.
  const std::vector<Case> cases = {
      {"no custom metadata", nullptr, 100},
      {"no share", {{"changes", {"Neu"}}}, 100},
      {"zero", {{"rollout_percent", 0}}, 0},
      {"ten", {{"rollout_percent", 10}}, 10},
      {"all", {{"rollout_percent", 100}}, 100},
      {"above all", {{"rollout_percent", 150}}, std::nullopt},
      {"negative", {{"rollout_percent", -1}}, std::nullopt},
      {"far beyond int", {{"rollout_percent", 4294967396ULL}}, std::nullopt},
      {"text", {{"rollout_percent", "50"}}, std::nullopt},
      {"fraction", {{"rollout_percent", 12.5}}, std::nullopt},
      {"boolean", {{"rollout_percent", true}}, std::nullopt},
      {"null", {{"rollout_percent", nullptr}}, std::nullopt},
      {"list", {{"rollout_percent", {50}}}, std::nullopt},
      {"text that is not UTF-8", {{"rollout_percent", "\xff"}}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const RolloutShare share = rollout_share(c.custom);
    EXPECT_EQ(share.percent, c.percent);
    // A problem is described exactly when there is no percentage, so callers can go by either
    // field.
    EXPECT_EQ(share.problem.empty(), c.percent.has_value());
  }
}

// Checks three properties of rollout_admits for each version: the count fits the share, 0 and 100
// are exact, and a wider share only adds installations. Without the last one, a machine could be
// offered a release and then lose the offer as the rollout grows.
TEST(Rollout, TwoHundredInstallationsTakeTheirShareAndWideningKeepsEveryEarlierOne) {
  const auto ids = fleet_ids();
  for (const std::string version : {"6.1", "6.2", "7.0rc1"}) {
    SCOPED_TRACE(version);
    std::map<int, std::set<std::string>> taken;
    for (int percent : {0, 10, 50, 100}) {
      taken[percent] = admitted(ids, version, percent);
      // The count of FLEET independent machines, each in with probability p, is binomial:
      // within four standard deviations of its mean.
      const double p = percent / 100.0;
      const double mean = FLEET * p;
      // At 10% the mean is 20 and sigma is sqrt(200 * 0.1 * 0.9), about 4.24, so 4 to 36
      // installations pass. At 0% and 100% sigma is 0 and the count must be exactly 0 or 200.
      const double sigma = std::sqrt(FLEET * p * (1 - p));
      SCOPED_TRACE(std::to_string(percent) + "%: " + std::to_string(taken[percent].size()));
      EXPECT_GE(static_cast<double>(taken[percent].size()), mean - 4 * sigma);
      EXPECT_LE(static_cast<double>(taken[percent].size()), mean + 4 * sigma);
    }
    EXPECT_THAT(taken[0], IsEmpty());
    EXPECT_EQ(taken[100].size(), ids.size());
    // Each pair compares neighbouring shares; together they chain 0, 10, 50 and 100.
    for (auto [narrow, wide] : {std::pair{0, 10}, {10, 50}, {50, 100}}) {
      SCOPED_TRACE(std::to_string(narrow) + "% -> " + std::to_string(wide) + "%");
      EXPECT_TRUE(std::includes(taken[wide].begin(), taken[wide].end(), taken[narrow].begin(),
                                taken[narrow].end()));
      // Strictly more, as a subset check alone would also accept a share that never grows.
      EXPECT_GT(taken[wide].size(), taken[narrow].size());
    }
  }
  // Each release picks its first machines anew.
  EXPECT_NE(admitted(ids, "6.1", 10), admitted(ids, "6.2", 10));
}

TEST(Rollout, TheNewestReleaseThisInstallationIsAdmittedToIsTaken) {
  const auto ids = fleet_ids();
  // An installation outside 6.2's first tenth.
  auto outside = std::find_if(ids.begin(), ids.end(),
                              [](const auto& id) { return !rollout_admits(id, "6.2", 10); });
  // Stops the test before `outside` is dereferenced, should every id be admitted.
  ASSERT_NE(outside, ids.end());
  auto target = [](const std::string& version, const Json& custom) {
    tuf::TargetInfo info;
    info.path = "Quillhold-" + version + ".tar.gz";
    info.custom = custom;
    return info;
  };
  // `expected` is the version offered to the `outside` installation, and `debug` holds one
  // fragment for each line, in order. A refused release must not end the search: with 6.2 at 10%,
  // this installation still gets 6.1, whichever of the two is listed first.
  struct Case {
    std::string name;
    std::vector<tuf::TargetInfo> targets;
    std::optional<std::string> expected;
    std::vector<std::string> debug;  // a part of each line
  };
  const std::vector<Case> cases = {
      {"newest not yet here, older everywhere",
       {target("6.2", {{"rollout_percent", 10}}), target("6.1", nullptr)},
       "6.1",
       {"Quillhold-6.2.tar.gz is rolled out to 10% of installations, not yet to this one"}},
      {"older found first",
       {target("6.1", nullptr), target("6.2", {{"rollout_percent", 10}})},
       "6.1",
       {"not yet to this one"}},
      {"newest with a bad share",
       {target("6.1", nullptr), target("6.2", {{"rollout_percent", "50"}})},
       "6.1",
       {"not offering Quillhold-6.2.tar.gz: rollout_percent \"50\" is not a whole number"}},
      // 6.1 is older than what was found already: its share is not looked at.
      {"newest everywhere", {target("6.2", nullptr), target("6.1", {{"rollout_percent", 0}})},
       "6.2", {}},
      {"nothing admitted",
       {target("6.1", {{"rollout_percent", 0}}), target("6.2", {{"rollout_percent", -1}})},
       std::nullopt,
       {"Quillhold-6.1.tar.gz is rolled out to 0%", "not offering Quillhold-6.2.tar.gz"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> debug;
    auto sink = [&](const std::string& line) { debug.push_back(line); };
    // The selection and the admission check write to the same sink, so the lines arrive in the
    // order in which targets are judged. The id is passed as a callable, to be fetched only if
    // needed.
    auto found = newest_release(c.targets, "Quillhold", *parse_version("6.0"), std::nullopt,
                                sink, rollout_admission([&] { return *outside; }, sink));
    EXPECT_EQ(found ? std::optional<std::string>(found->version.text) : std::nullopt,
              c.expected);
    // An ASSERT, because the loop below indexes c.debug by the size of `debug`.
    ASSERT_EQ(debug.size(), c.debug.size());
    for (std::size_t i = 0; i < debug.size(); ++i) EXPECT_THAT(debug[i], HasSubstr(c.debug[i]));
  }
}

// The mirror of the test above, with an installation inside 6.1's first tenth. The single debug
// line expected belongs to the 0% release, which shows that the admission at 10% wrote none.
TEST(Rollout, AnAdmittedInstallationTakesTheReleaseSilently) {
  const auto ids = fleet_ids();
  auto inside = std::find_if(ids.begin(), ids.end(),
                             [](const auto& id) { return rollout_admits(id, "6.1", 10); });
  ASSERT_NE(inside, ids.end());
  std::vector<std::string> debug;
  auto admit = rollout_admission([&] { return *inside; }, [&](const std::string& line) { debug.push_back(line); });
  EXPECT_TRUE(admit(release("6.1", {{"rollout_percent", 10}})));
  EXPECT_FALSE(admit(release("6.1", {{"rollout_percent", 0}})));
  EXPECT_THAT(debug, ElementsAre(HasSubstr("rolled out to 0%")));
}

// Fetching the id may create a file, so it should happen only when the answer depends on it.
// Missing metadata and 100 admit everyone, 0 and the invalid 101 admit no one, and none of them
// asks. The sink is empty here, so refusals must work without one too.
TEST(Rollout, TheIdIsAskedForOnlyByAStagedReleaseAndOnlyOnce) {
  int asked = 0;
  auto admit = rollout_admission(
      [&] {
        ++asked;
        return fleet_ids()[0];
      },
      {});
  for (const Json& custom : {Json(nullptr), Json{{"rollout_percent", 100}},
                             Json{{"rollout_percent", 0}}, Json{{"rollout_percent", 101}}})
    admit(release("6.1", custom));
  EXPECT_EQ(asked, 0);
  admit(release("6.1", {{"rollout_percent", 30}}));
  // Another release with another share, but the same admission object: it reuses the id it got for
  // 6.1, and the count stays at 1.
  admit(release("6.2", {{"rollout_percent", 70}}));
  EXPECT_EQ(asked, 1);
}

TEST(Rollout, TheInstallationIdIsDrawnOnceAndDrawnAnewWhenUnreadable) {
  test_support::ScratchDir scratch;
  // The "cache" directory does not exist yet, so the first call has to create it as well.
  const auto file = scratch.path() / "cache" / "installation_id";
  std::vector<std::string> debug;
  auto sink = [&](const std::string& line) { debug.push_back(line); };

  const std::string first = installation_id(file, sink);
  EXPECT_TRUE(looks_like_id(first)) << first;
  EXPECT_EQ(read_file(file), first + "\n");
  EXPECT_THAT(debug, ElementsAre(HasSubstr("no installation id")));
  debug.clear();
  // The second call reads the file back: same id, no debug line.
  EXPECT_EQ(installation_id(file, sink), first);
  EXPECT_THAT(debug, IsEmpty());

  // All derived from a valid id where possible, to be wrong in just one way: 31 digits, 33 digits,
  // leading blanks, a second line end, a letter beyond f, an upper-case digit.
  const std::vector<std::string> unreadable = {
      "", "xyz\n", first.substr(1) + "\n", first + "0\n", "  " + first, first + "\n\n",
      std::string(first).replace(0, 1, "G"), std::string(first).replace(0, 1, "A")};
  for (const std::string& bytes : unreadable) {
    SCOPED_TRACE("\"" + bytes + "\"");
    // Binary mode keeps "\n" a single byte on Windows. The temporary stream closes with the
    // statement, so the bytes are in place before installation_id reads them.
    std::ofstream(file, std::ios::binary) << bytes;
    debug.clear();
    const std::string drawn = installation_id(file, sink);
    EXPECT_TRUE(looks_like_id(drawn)) << drawn;
    // A damaged id is replaced, not repaired: trimming the blanks or cutting the 33rd digit would
    // give `first` back and fail here.
    EXPECT_NE(drawn, first);
    EXPECT_EQ(read_file(file), drawn + "\n");
    EXPECT_THAT(debug, ElementsAre(HasSubstr("unreadable; drew a new one")));
  }
  // Without a line end the id is still the id.
  std::ofstream(file, std::ios::binary) << first;
  // The file held the last drawn id until it was overwritten, so getting `first` shows that the
  // file decides, not a value remembered from an earlier call.
  EXPECT_EQ(installation_id(file, sink), first);
}

TEST(Rollout, DrawnIdsDiffer) {
  std::set<std::string> ids;
  // A set drops duplicates, so it reaches 100 only if all the draws differ.
  for (int i = 0; i < 100; ++i) ids.insert(new_installation_id());
  EXPECT_EQ(ids.size(), 100u);
}

}  // namespace
}  // namespace update
