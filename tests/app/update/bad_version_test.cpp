// tests/app/update/bad_version_test.cpp: the record of the version found bad, and
// which offers it holds back.
#include "app/update/bad_version.h"

#include "support/scratch_dir.h"

#include <gtest/gtest.h>

#include <fstream>

namespace app {
namespace {

using test_support::ScratchDir;

// Pins down how a version once found bad holds back later offers, and how that finding is kept on
// disk. Two of the tests are pure: they hand a BadVersion with an offer, or with a time and a
// digest, straight to may_try_version and still_holds_back, so neither a file nor the real clock
// plays a part. The others write the record with record_bad_version and read it back with
// read_bad_version, while config_digest supplies the value that ties a failed check to one
// configuration.
TEST(BadVersion, HoldsBackTheBadVersionAndOlderOnesButNotANewerOne) {
  struct Case {
    std::optional<std::string> bad; // none: no record
    std::string offered;
    bool tried;
  };
  // Plain text order would let 6.1.0 and 6.1rc1 through, as both are longer strings that start
  // with 6.1, and a decimal reading would make 6.10 equal to 6.1. A record that is no version
  // holds back only the identical text.
  const Case cases[] = {
      {std::nullopt, "6.1", true},
      {"6.1", "6.1", false},
      {"6.1", "6.1.0", false},
      {"6.1", "6.1rc1", false},
      {"6.1", "6.0.9", false},
      {"6.1", "6.1.1", true},
      {"6.1", "6.2", true},
      {"6.1", "6.10", true},
      {"6.1rc1", "6.1", true},
      {"not-a-version", "6.1", true},
      {"not-a-version", "not-a-version", false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE("bad " + c.bad.value_or("(none)") + ", offered " + c.offered);
    std::optional<BadVersion> bad;
    if (c.bad)
      bad = BadVersion{*c.bad, "reason", {}};
    EXPECT_EQ(may_try_version(bad, c.offered), c.tried);
  }
}

TEST(BadVersion, TheRecordReadsBackAndANewOneReplacesIt) {
  ScratchDir dir;
  const auto file = dir / BAD_VERSION_FILE_NAME;
  EXPECT_FALSE(read_bad_version(file));
  const std::chrono::system_clock::time_point at{
      std::chrono::seconds(1'800'000'000)};
  record_bad_version(file, "6.1", "beendet mit Status 3", at);
  record_bad_version(file, "6.2", "Zeitüberschreitung\nnach 60 s \xff",
                     at + std::chrono::hours(1));
  const auto bad = read_bad_version(file);
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->version, "6.2");
  // The line break survives, but the byte 0xff cannot occur in UTF-8 and comes back as U+FFFD, the
  // bytes ef bf bd.
  EXPECT_EQ(bad->reason, "Zeitüberschreitung\nnach 60 s \xef\xbf\xbd");
  EXPECT_EQ(bad->at, at + std::chrono::hours(1));
}

// A failed check holds back for a day, or until the configuration changes; a version taken
// back holds back until a newer one appears, whatever the time or the configuration.
TEST(BadVersion, AFailedCheckHoldsBackUntilTheConfigurationChangesOrADayPasses) {
  using namespace std::chrono_literals;
  const std::chrono::system_clock::time_point at{std::chrono::seconds(1'800'000'000)};
  struct Case {
    const char *name;
    BadKind kind;
    std::chrono::system_clock::duration later;
    std::string digest_now;
    bool holds_back;
  };
  // The retry time is inclusive: at exactly FAILED_CHECK_RETRY the hold is over. A record dated 48
  // hours ahead still holds, and the empty digest counts as a change because it differs from "aa".
  const Case cases[] = {
      {"check, same configuration", BadKind::failed_check, 1h, "aa", true},
      {"check, configuration changed", BadKind::failed_check, 1min, "bb", false},
      {"check, configuration now unreadable", BadKind::failed_check, 1min, "", false},
      {"check, a day later", BadKind::failed_check, FAILED_CHECK_RETRY, "aa", false},
      {"check, clock set back", BadKind::failed_check, -48h, "aa", true},
      {"taken back, configuration changed", BadKind::taken_back, 1min, "bb", true},
      {"taken back, a week later", BadKind::taken_back, 7 * 24h, "aa", true},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    const BadVersion bad{"6.1", "reason", at, c.kind, "aa"};
    EXPECT_EQ(still_holds_back(bad, at + c.later, c.digest_now), c.holds_back);
  }
}

TEST(BadVersion, KindAndDigestReadBackAndTheDigestFollowsTheFile) {
  ScratchDir dir;
  const auto file = dir / BAD_VERSION_FILE_NAME;
  const auto config = dir / "config.json";
  // A configuration that does not exist gives an empty digest, not an exception.
  EXPECT_EQ(config_digest(config), "");
  std::ofstream(config) << "{}";
  const std::string digest = config_digest(config);
  EXPECT_FALSE(digest.empty());
  EXPECT_EQ(config_digest(config), digest);
  record_bad_version(file, "6.1", "mit Status 3 beendet", {}, BadKind::failed_check, digest);
  auto bad = read_bad_version(file);
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->kind, BadKind::failed_check);
  EXPECT_EQ(bad->config_digest, digest);
  // One more space leaves the JSON value the same, yet the digest must change: it follows the
  // bytes, not the meaning.
  std::ofstream(config, std::ios::app) << " ";
  EXPECT_NE(config_digest(config), digest);
  // Without a kind the record becomes taken_back, the one that a new configuration does not lift.
  record_bad_version(file, "6.1", "startete 3-mal in der Probezeit", {});
  EXPECT_EQ(read_bad_version(file)->kind, BadKind::taken_back);
}

TEST(BadVersion, AnUnreadableRecordIsAnErrorNamingTheFile) {
  ScratchDir dir;
  const auto file = dir / BAD_VERSION_FILE_NAME;
  // Empty, cut off, incomplete and wrongly typed records all throw, unlike a missing file, which
  // reads as no record.
  for (const char *text : {"", "{", R"({"version":"6.1"})",
                           R"({"version":6,"reason":"","found_at":0})"}) {
    SCOPED_TRACE(text);
    std::ofstream(file, std::ios::binary | std::ios::trunc) << text;
    try {
      read_bad_version(file);
      ADD_FAILURE() << "no error";
    } catch (const std::runtime_error &error) {
      EXPECT_NE(std::string(error.what()).find(file.string()),
                std::string::npos)
          << error.what();
    }
  }
}

} // namespace
} // namespace app
