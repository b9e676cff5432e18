// tests/tuf/store_test.cpp: the local trusted store and its file names.
#include "tuf/store.h"

#include "tuf/error.h"
#include "tuf/naming.h"

#include "support/scratch_dir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>

namespace {

using test_support::ScratchDir;

// Checks how role names turn into file names and how MetadataStore saves, loads and removes
// documents in one directory. Role names are percent-encoded into a single path component, so a
// name such as "../escape" still ends up inside the store. The tests also list the directory,
// which shows stray files that loading alone would miss.
TEST(Store, RoleNamesCannotFormPaths) {
  const std::pair<const char*, const char*> cases[] = {
      {"root", "root.json"},
      {"a/b", "a%2Fb.json"},
      {"..", "...json"},
      {"../../etc/passwd", "..%2F..%2Fetc%2Fpasswd.json"},
      {"bin-0f", "bin-0f.json"},
      {"sp ace%", "sp%20ace%25.json"},
      {"\\x", "%5Cx.json"},
  };
  for (const auto& [role, file] : cases) {
    SCOPED_TRACE(role);
    EXPECT_EQ(tuf::metadata_file_name(role), file);
    EXPECT_EQ(std::string(file).find('/'), std::string::npos);
  }
  // Target paths keep their slashes, unlike role names, and only the characters within a segment
  // are encoded.
  EXPECT_EQ(tuf::encode_target_path("dir/a b/c.tar.gz"), "dir/a%20b/c.tar.gz");
}

TEST(Store, KeepsExactBytesAndLeavesNothingElse) {
  ScratchDir dir;
  tuf::MetadataStore store(dir.path());
  EXPECT_FALSE(store.load("targets"));
  const char raw[] = "{ \"signed\" :\n {} }\n\0tail";
  // The length is explicit because the text holds a NUL, where a plain C string would end and lose
  // "tail". The 1 taken off is the literal's own terminator.
  const std::string bytes(raw, sizeof raw - 1);
  store.save("targets", bytes);
  store.save("../escape", "x");
  store.save("targets", bytes);  // replaces
  EXPECT_EQ(store.load("targets"), bytes);
  EXPECT_EQ(store.load("../escape"), "x");
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"..%2Fescape.json", "targets.json"}));
  store.remove("targets");
  // Removing a role that is already gone must not throw.
  store.remove("targets");
  EXPECT_FALSE(store.load("targets"));
}

TEST(Store, FailedWriteLeavesTheOldFile) {
  ScratchDir dir;
  tuf::MetadataStore store(dir.path());
  store.save("root", "old");
  // A directory where the file should go makes the rename fail.
  std::filesystem::create_directory(dir.path() / "snapshot.json");
  EXPECT_THROW(store.save("snapshot", "new"), tuf::Error);
  EXPECT_EQ(store.load("root"), "old");
  std::size_t count = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(dir.path())) {
    ++count;
  }
  EXPECT_EQ(count, 2u);  // root.json and the directory; no temporary file left
}

}  // namespace
