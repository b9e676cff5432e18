// tests/update/unpack_windows_test.cpp: entry names that Windows reads as places outside the
// unpack directory, in a real archive unpacked by the Windows build.
#include "archive_maker.h"

#include "update/error.h"
#include "update/unpack.h"

#include "support/scratch_dir.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <windows.h>

namespace update {
namespace {

using update_test::Entry;
using Kind = update_test::Entry::Kind;

// Puts each Windows-only escape into a real archive, unpacks it and checks both the refusal and
// the disk. The places outside the scratch directory are checked before the first unpack and again
// after the last. All cases share one archive path and one output directory, so each round has to
// leave "out" absent for the next.
TEST(UnpackOnWindows, RefusesNamesThatWindowsReadsAsPlacesOutside) {
  test_support::ScratchDir scratch{"quillhold-unpack-"};
  const auto out = scratch / "out";
  // Where the names below would land: the root of the unpack directory's drive, and C:.
  const std::vector<std::filesystem::path> outside = {out.root_name() / "\\qh", "C:\\qh"};
  // An ASSERT, since the end of the test deletes these directories: one that was there before must
  // stop the test before it gets that far.
  for (const auto& place : outside)
    ASSERT_FALSE(std::filesystem::exists(place)) << place << " exists before the test";

  struct Case {
    std::string name;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"\\qh\\x-rooted", "absolute"},
      {"C:\\qh\\x-drive-abs", "drive"},
      {"C:/qh/x-fwd-abs", "drive"},
      {"C:qh-drive-relative", "drive"},
      {"\\\\?\\C:\\qh\\x-device", "UNC or device"},
      {"//?/C:/qh/x-fwd-device", "UNC or device"},
      {"app\\..\\..\\qh-climb", "climbs"},
      {"lib\\nul.txt", "reserved device"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto archive = scratch / "r.tar.gz";
    // The hostile name follows two good entries, so the refusal comes when there may already be
    // files to clean up.
    update_test::make_archive(archive, {{"main.exe", Kind::FILE, "ok"},
                                        {"lib", Kind::DIR, "", 0755},
                                        {c.name, Kind::FILE, "outside"},
                                        {"zzz", Kind::FILE, "after"}});
    try {
      unpack_archive(archive, out);
      ADD_FAILURE() << "unpacked";
    } catch (const Error& error) {
      // Tells a refusal by the name rules from an ordinary failure of Windows to create such a
      // file.
      EXPECT_THAT(error.what(), ::testing::HasSubstr("refused"));
      EXPECT_THAT(error.what(), ::testing::HasSubstr(c.reason));
    }
    EXPECT_FALSE(std::filesystem::exists(out)) << "half-unpacked directory left";
    // After a failed check, this keeps the leftover from making the next case fail for an existing
    // directory.
    std::filesystem::remove_all(out);
  }
  for (const auto& place : outside) {
    EXPECT_FALSE(std::filesystem::exists(place)) << "written outside: " << place;
    // Clears what a failed run wrote, or the check at the start would stop the next run.
    std::filesystem::remove_all(place);
  }
}

}  // namespace
}  // namespace update
