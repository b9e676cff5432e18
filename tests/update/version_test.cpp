// tests/update/version_test.cpp: the order of release versions and what each channel admits.
#include "update/version.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace update {
namespace {

// Pins down how versions are parsed, ordered and admitted by channel. parse_version returns an
// optional, empty for text it refuses; the other tests dereference it only for text that must
// parse. Order is numeric by component, so 6.9 comes before 6.10, and a pre-release comes before
// its release.
TEST(Version, OrdersReleasesAndPreReleases) {
  // Each one is newer than the one before it.
  const char* ascending[] = {"5.9",   "6.0",    "6.0.1", "6.1a1", "6.1a2", "6.1b1",
                             "6.1b2", "6.1rc1", "6.1rc2", "6.1",  "6.2",   "6.9",
                             "6.10",  "6.10.1", "7.0a1",  "7.0",  "10.0"};
  // Compares neighbours only, in both directions; the bound i + 1 keeps the second index inside
  // the array.
  for (std::size_t i = 0; i + 1 < std::size(ascending); ++i) {
    SCOPED_TRACE(std::string(ascending[i]) + " < " + ascending[i + 1]);
    auto lower = parse_version(ascending[i]);
    auto higher = parse_version(ascending[i + 1]);
    ASSERT_TRUE(lower && higher);
    EXPECT_LT(*lower, *higher);
    EXPECT_GT(*higher, *lower);
  }
  // Components left out count as zero.
  EXPECT_EQ(*parse_version("6.1"), *parse_version("6.1.0"));
  EXPECT_EQ(*parse_version("6"), *parse_version("6.0.0"));
}

// The parser must use up the whole text, so blanks or trailing characters refuse it. 9999999999 is
// all digits but above 4294967295, the 32-bit limit.
TEST(Version, RefusesWhatIsNotAVersion) {
  const char* cases[] = {"",     "v6.1", "6.1-beta", "6.1c1", "6.1rc",  "6..1", "6.1.",
                         ".6",   "6.1 ", " 6.1",     "6.1a",  "6.1a1b", "latest",
                         "6.1/../x", "9999999999.0"};
  for (const char* text : cases) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(parse_version(text));
  }
}

TEST(Version, ChannelsAdmitTheirStageAndAbove) {
  struct Case {
    const char* version;
    // The expected answer for no channel, "rc", "b" and "a" in turn: 6.1b2 is admitted by "b" and
    // "a" only.
    bool none, rc, b, a;
  };
  const Case cases[] = {
      {"6.1", true, true, true, true},
      {"6.1rc1", false, true, true, true},
      {"6.1b2", false, false, true, true},
      {"6.1a1", false, false, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.version);
    const Version v = *parse_version(c.version);
    EXPECT_EQ(channel_admits(std::nullopt, v), c.none);
    EXPECT_EQ(channel_admits("rc", v), c.rc);
    EXPECT_EQ(channel_admits("b", v), c.b);
    EXPECT_EQ(channel_admits("a", v), c.a);
  }
  // An unknown channel throws even for a full release, which the known channels all admit.
  EXPECT_THROW(channel_admits("beta", *parse_version("6.1")), std::invalid_argument);
}

}  // namespace
}  // namespace update
