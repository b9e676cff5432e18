// tests/tuf/delegation_test.cpp: path patterns, hash prefixes and hash bins.
#include "tuf/delegation.h"

#include "tuf/hashing.h"

#include <gtest/gtest.h>

namespace {

// Checks the ways a target path is matched to delegated roles: by path pattern, by the start of
// its SHA-256 hash and by a bin number cut from the leading bits of that hash. Expected bin names
// are worked out here with hash_hex and shifts, so a wrong shift or digit count in
// succinct_role_for shows up. The last test runs a small list of roles through roles_for_target.
TEST(Delegation, MatchesShellPatternsSegmentBySegment) {
  struct Case {
    const char* pattern;
    const char* path;
    bool match;
  };
  const Case cases[] = {
      {"*", "file.tar.gz", true},
      {"*", "dir/file", false},  // "*" never crosses "/"
      {"dir/*", "dir/file", true},
      {"dir/*", "dir/sub/file", false},
      {"*/*", "dir/file", true},
      {"dir/*.tar.gz", "dir/a.tar.gz", true},
      {"dir/*.tar.gz", "dir/a.zip", false},
      {"file-?.txt", "file-1.txt", true},
      {"file-?.txt", "file-10.txt", false},
      {"[ab]/x", "a/x", true},
      {"[!ab]/x", "a/x", false},
      {"dir/", "dir/", true},
      {"dir", "dir/file", false},
      {"a\\*", "a\\bc", true},  // backslash is an ordinary character
      {"", "", true},
      {"exact/name", "exact/name", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.pattern) + " ~ " + c.path);
    EXPECT_EQ(tuf::path_matches(c.pattern, c.path), c.match);
  }
}

TEST(Delegation, SuccinctBinsUseTheLeadingBitsOfTheHash) {
  const std::string path = "releases/quillhold-6.1.tar.gz";
  const std::string digest = tuf::hash_hex("sha256", path);
  // For a digest that begins with b7c the first byte is 0xb7, so one bit gives bin-1, four bits
  // give bin-b and eight bits give bin-b7.
  const unsigned first_byte = std::stoul(digest.substr(0, 2), nullptr, 16);
  struct Case {
    unsigned bits;
    std::string expected;
  };
  char one[8], four[8];
  std::snprintf(one, sizeof one, "%x", first_byte >> 7);
  std::snprintf(four, sizeof four, "%x", first_byte >> 4);
  const Case cases[] = {{1, std::string("bin-") + one},
                        {4, std::string("bin-") + four},
                        {8, "bin-" + digest.substr(0, 2)},
                        {9, ""},
                        {32, "bin-" + digest.substr(0, 8)}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bits);
    tuf::SuccinctRoles succinct{{{"k"}, 1}, c.bits, "bin"};
    std::string name = tuf::succinct_role_for(succinct, path);
    // With nine bits, the digits b7c are twelve bits, and dropping the last three leaves 0x16f, so
    // the name is bin-16f.
    if (c.bits == 9) {
      // 512 bins print with three digits: the first byte and the next bit.
      unsigned bin = (std::stoul(digest.substr(0, 3), nullptr, 16)) >> 3;
      char text[8];
      std::snprintf(text, sizeof text, "%03x", bin);
      EXPECT_EQ(name, std::string("bin-") + text);
    } else {
      EXPECT_EQ(name, c.expected);
    }
  }
}

TEST(Delegation, ListsMatchingRolesInOrder) {
  const std::string path = "apps/tool.bin";
  const std::string digest = tuf::hash_hex("sha256", path);
  // This digit differs from the first one of the digest, 1 when that is 0 and 0 otherwise, so the
  // prefix cannot match whatever the hash is.
  const std::string other_prefix = digest[0] == '0' ? "1" : "0";
  tuf::Delegations delegations;
  auto role = [](const char* name, bool terminating) {
    tuf::DelegatedRole r;
    r.name = name;
    r.terminating = terminating;
    return r;
  };
  delegations.roles.push_back(role("by-path", false));
  delegations.roles.back().paths = std::vector<std::string>{"apps/*"};
  delegations.roles.push_back(role("elsewhere", false));
  delegations.roles.back().paths = std::vector<std::string>{"docs/*"};
  delegations.roles.push_back(role("by-prefix", true));
  delegations.roles.back().path_hash_prefixes = std::vector<std::string>{digest.substr(0, 3)};
  delegations.roles.push_back(role("other-prefix", false));
  delegations.roles.back().path_hash_prefixes = std::vector<std::string>{other_prefix};
  // A role here has either paths or hash prefixes, and one match is enough. The second and fourth
  // roles must drop out while the other two keep their list order, because a client searches
  // delegations in that order.
  auto found = tuf::roles_for_target(delegations, path);
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(found[0].name, "by-path");
  EXPECT_FALSE(found[0].terminating);
  EXPECT_EQ(found[1].name, "by-prefix");
  EXPECT_TRUE(found[1].terminating);
}

}  // namespace
