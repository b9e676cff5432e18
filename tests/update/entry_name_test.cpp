// tests/update/entry_name_test.cpp: entry names and link targets read as POSIX and as
// Windows read them.
#include "update/entry_name.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace update {
namespace {

using ::testing::HasSubstr;

// One name, and why each system refuses it ("" when it takes it).
struct NameCase {
  // The entry's name as the archive would hold it, written with C++ escapes: "\\\\?\\C:\\x" below
  // is the nine-character-or-shorter text \\?\C:\x.
  std::string name;
  // A fragment of the expected refusal, not the whole message, so the wording around it may
  // change. The same holds for `windows`.
  std::string posix;
  std::string windows;
};

// The expectations differ mostly because a backslash is an ordinary character to POSIX and a
// separator to Windows. "app\\.. \\evil" is one odd file name on POSIX; Windows splits it into
// three components and drops the space that ends the middle one, which leaves "..". COM10, LPT and
// nul-device.txt are near misses that must stay accepted, so a check by prefix alone would fail
// here. "//?/C:/x" is rooted as well as a device path, and on Windows the device reason has to
// win. "COM\xC2\xB9" is COM with a superscript one in UTF-8, which Windows also reserves.
const std::vector<NameCase> NAME_CASES = {
    // Names a release holds.
    {"main", "", ""},
    {"main.exe", "", ""},
    {"lib/data.txt", "", ""},
    {"./main", "", ""},
    {"lib\\data.txt", "", ""},
    {"a..b/..c/d..", "", ""},
    {"console.log", "", ""},
    {"COM10", "", ""},
    {"nul-device.txt", "", ""},
    {"LPT", "", ""},
    // Rooted.
    {"/etc/passwd", "absolute", "absolute"},
    {"\\qh\\x-rooted", "", "absolute"},
    // Drive-qualified, in every form.
    {"C:\\qh\\x-drive-abs", "", "drive"},
    {"C:/qh/x-fwd-abs", "", "drive"},
    {"C:name", "", "drive"},
    {"z:", "", "drive"},
    {"main.exe:stream", "", "data stream"},
    // UNC and device paths, with either separator.
    {"\\\\server\\share\\x", "", "UNC or device"},
    {"\\\\?\\C:\\x", "", "UNC or device"},
    {"\\\\.\\PhysicalDrive0", "", "UNC or device"},
    {"//?/C:/x", "absolute", "UNC or device"},
    {"/\\server\\share", "absolute", "UNC or device"},
    // Climbing, with either separator.
    {"../evil", "climbs", "climbs"},
    {"lib/../../evil", "climbs", "climbs"},
    {"lib/..", "climbs", "climbs"},
    {"..\\..\\evil", "", "climbs"},
    {"app\\..\\..\\evil", "", "climbs"},
    {"app/..\\evil", "", "climbs"},
    {"app\\.. \\evil", "", "climbs"},
    {"app\\...\\evil", "", "climbs"},
    // Reserved device names in any component, any case, with extension, dots or spaces.
    {"CON", "", "reserved device"},
    {"lib/nul", "", "reserved device"},
    {"lib\\Aux.txt", "", "reserved device"},
    {"prn.tar.gz", "", "reserved device"},
    {"com1", "", "reserved device"},
    {"COM9.log", "", "reserved device"},
    {"lpt1", "", "reserved device"},
    {"LPT9", "", "reserved device"},
    {"NUL.", "", "reserved device"},
    {"con .txt", "", "reserved device"},
    {"aux. . ", "", "reserved device"},
    {"COM\xC2\xB9", "", "reserved device"},
    {"conout$", "", "reserved device"},
    // Nothing at all.
    {"", "empty", "empty"},
};

// The flavour is an argument of path_refusal, so both sets of rules are checked on whichever
// system the test runs, and each name is judged twice.
TEST(EntryName, NamesAreJudgedAsEachSystemReadsThem) {
  for (const NameCase& c : NAME_CASES) {
    SCOPED_TRACE("name \"" + c.name + "\"");
    // Pairs each flavour with its own column of the table; a new flavour needs a column in the
    // struct and a pair here.
    for (auto [flavour, expected] : {std::pair{PathFlavour::POSIX, c.posix},
                                     std::pair{PathFlavour::WINDOWS, c.windows}}) {
      SCOPED_TRACE(flavour == PathFlavour::POSIX ? "POSIX" : "Windows");
      const std::string why = path_refusal(c.name, flavour);
      // An accepted name needs its own comparison: HasSubstr("") matches any text, so a wrongly
      // refused name would pass.
      if (expected.empty())
        EXPECT_EQ(why, "");
      else
        EXPECT_THAT(why, HasSubstr(expected));
    }
  }
}

// Here the entry's type decides how the target is read, and the entry's own name is still judged:
// the symbolic link named "C:\\x" has a harmless target and is refused on Windows for its drive.
TEST(EntryName, LinksAndSpecialFilesFollowTheSameRules) {
  struct Case {
    EntryType type;
    std::string name;
    // The link's target; it stays empty for the OTHER entry, which has none. A symbolic link with
    // an empty target is refused under both flavours.
    std::string link;
    std::string posix;
    std::string windows;
  };
  // "lib/../.." goes down into lib, back to the release's root and then one above it, so it is
  // refused although it starts inside. "..\\.." climbs only where a backslash separates, so POSIX
  // takes it as a plain name. The hard link to "lib\\NUL" shows that targets are checked for
  // reserved device names too, not only for leaving the release.
  const std::vector<Case> cases = {
      {EntryType::SYMLINK, "lib/current", "data.txt", "", ""},
      {EntryType::HARDLINK, "lib/copy", "lib/data.txt", "", ""},
      {EntryType::SYMLINK, "etc", "/etc", "symbolic link pointing outside the release",
       "symbolic link pointing outside the release"},
      {EntryType::SYMLINK, "up", "lib/../..", "symbolic link pointing outside",
       "symbolic link pointing outside"},
      {EntryType::SYMLINK, "win", "C:\\Windows", "", "symbolic link pointing outside"},
      {EntryType::SYMLINK, "up", "..\\..", "", "symbolic link pointing outside"},
      {EntryType::SYMLINK, "share", "\\\\server\\share", "", "symbolic link pointing outside"},
      {EntryType::SYMLINK, "empty", "", "symbolic link pointing outside",
       "symbolic link pointing outside"},
      {EntryType::HARDLINK, "pw", "/etc/passwd", "hard link", "hard link"},
      {EntryType::HARDLINK, "hosts", "C:/Windows/System32/drivers/etc/hosts", "", "hard link"},
      {EntryType::HARDLINK, "dev", "lib\\NUL", "", "hard link"},
      {EntryType::SYMLINK, "C:\\x", "data.txt", "", "drive"},
      {EntryType::OTHER, "tty", "", "device file", "device file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("entry \"" + c.name + "\" -> \"" + c.link + "\"");
    for (auto [flavour, expected] : {std::pair{PathFlavour::POSIX, c.posix},
                                     std::pair{PathFlavour::WINDOWS, c.windows}}) {
      SCOPED_TRACE(flavour == PathFlavour::POSIX ? "POSIX" : "Windows");
      const std::string why = entry_refusal(c.type, c.name, c.link, flavour);
      if (expected.empty())
        EXPECT_EQ(why, "");
      else
        EXPECT_THAT(why, HasSubstr(expected));
    }
  }
}

}  // namespace
}  // namespace update
