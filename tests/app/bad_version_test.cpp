// tests/app/bad_version_test.cpp: the record of the version found bad, and
// which offers it holds back.
#include "app/bad_version.h"

#include "support/scratch_dir.h"

#include <gtest/gtest.h>

#include <fstream>

namespace app {
namespace {

using test_support::ScratchDir;

TEST(BadVersion, HoldsBackTheBadVersionAndOlderOnesButNotANewerOne) {
  struct Case {
    std::optional<std::string> bad; // none: no record
    std::string offered;
    bool tried;
  };
  // Versions compare by their numbers, not as text: 6.1.0 equals 6.1, and 6.10 is newer than 6.1.
  // A release candidate comes before its release, so a bad 6.1 holds back 6.1rc1, but a bad 6.1rc1
  // lets 6.1 through. A record that is no version holds back only the identical text.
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
  // A file that does not exist means no record and is no error, unlike the empty file in the test
  // below.
  EXPECT_FALSE(read_bad_version(file));
  const std::chrono::system_clock::time_point at{
      std::chrono::seconds(1'800'000'000)};
  record_bad_version(file, "6.1", "beendet mit Status 3", at);
  // The byte \xff is not valid UTF-8 and has to come back as U+FFFD, the bytes ef bf bd, while the
  // umlaut and the line break survive.
  record_bad_version(file, "6.2", "Zeitüberschreitung\nnach 60 s \xff",
                     at + std::chrono::hours(1));
  const auto bad = read_bad_version(file);
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->version, "6.2");
  EXPECT_EQ(bad->reason, "Zeitüberschreitung\nnach 60 s \xef\xbf\xbd");
  EXPECT_EQ(bad->at, at + std::chrono::hours(1));
}

TEST(BadVersion, AnUnreadableRecordIsAnErrorNamingTheFile) {
  ScratchDir dir;
  const auto file = dir / BAD_VERSION_FILE_NAME;
  for (const char *text : {"", "{", R"({"version":"6.1"})",
                           R"({"version":6,"reason":"","found_at":0})"}) {
    SCOPED_TRACE(text);
    // The temporary stream closes at the end of this statement, so the text is on file before it
    // is read.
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
