// Tests of what others may do with a file, and of who may change it.
#include "files/permissions.h"

#include "support/scratch_dir.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace files {
namespace {

namespace fs = std::filesystem;

TEST(Permissions, OthersAccessFollowsTheOtherBits) {
  test_support::ScratchDir scratch{"quillhold-perms-"};
  const fs::path file = scratch / "config.json";
  std::ofstream(file) << "{}";
  struct Case {
    fs::perms mode;
    bool read, write, execute;
  } cases[] = {
      {fs::perms(0600), false, false, false}, {fs::perms(0644), true, false, false},
      {fs::perms(0602), false, true, false},  {fs::perms(0606), true, true, false},
      {fs::perms(0601), false, false, true},  {fs::perms(0660), false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.mode));
    fs::permissions(file, c.mode);
    const OthersAccess access = others_access(file);
    EXPECT_TRUE(access.known);
    EXPECT_EQ(access.read, c.read);
    EXPECT_EQ(access.write, c.write);
    EXPECT_EQ(access.execute, c.execute);
  }
  EXPECT_FALSE(others_access(scratch / "missing").known);
}

// Only the owner may change the file, and the owner is the service's user or root.
TEST(Permissions, WritersOfAFileAndADirectory) {
  test_support::ScratchDir scratch{"quillhold-perms-"};
  const fs::path file = scratch / "config.json";
  std::ofstream(file) << "{}";
  const std::pair<fs::perms, Writers> cases[] = {
      {fs::perms(0600), Writers::owner_only}, {fs::perms(0644), Writers::owner_only},
      {fs::perms(0664), Writers::others},     {fs::perms(0602), Writers::others},
  };
  for (const auto& [mode, expected] : cases) {
    SCOPED_TRACE(static_cast<int>(mode));
    fs::permissions(file, mode);
    EXPECT_EQ(writers(file), expected);
  }
  fs::permissions(scratch.path(), fs::perms(0777));
  EXPECT_EQ(writers(scratch.path()), Writers::others);
  fs::permissions(scratch.path(), fs::perms(0755));
  EXPECT_EQ(writers(scratch.path()), Writers::owner_only);
  EXPECT_EQ(writers(scratch / "missing"), Writers::unknown);
  if (::geteuid() == 0) {
    ASSERT_EQ(::chown(file.c_str(), 65534, 65534), 0);  // nobody
    EXPECT_EQ(writers(file), Writers::foreign_owner);
  }
}

}  // namespace
}  // namespace files
