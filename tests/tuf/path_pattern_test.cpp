// tests/tuf/path_pattern_test.cpp: delegation path patterns, one table on every system.
#include "tuf/path_pattern.h"

#include <gtest/gtest.h>

namespace {

struct Case {
  const char* pattern;
  const char* text;
  bool matches;
};

// What the POSIX shell (fnmatch without flags but FNM_NOESCAPE) answers for each.
constexpr Case CASES[] = {
    {"", "", true},
    {"", "a", false},
    {"a", "", false},
    {"abc", "abc", true},
    {"abc", "abd", false},
    {"*", "", true},
    {"*", "anything.tar.gz", true},
    {"*.tar.gz", "quillhold-6.1.tar.gz", true},
    {"*.tar.gz", "quillhold-6.1.tar.gz.sig", false},
    {"quillhold-*.tar.gz", "quillhold-.tar.gz", true},
    {"*a*b*c*", "xxaxxbxxcxx", true},
    {"*a*b*c*", "xxaxxcxxbxx", false},
    {"**", "x", true},
    {"a*", "a", true},
    {"*a", "ba", true},
    {"*a", "ab", false},
    {"?", "", false},
    {"?", "x", true},
    {"??", "x", false},
    {"f?le", "file", true},
    {"[abc]", "b", true},
    {"[abc]", "d", false},
    {"[a-c]x", "bx", true},
    {"[a-c]x", "dx", false},
    {"[!a-c]", "d", true},
    {"[!a-c]", "a", false},
    {"[^a-c]", "d", true},
    {"[]]", "]", true},
    {"[]a]", "a", true},
    {"[!]]", "]", false},
    {"[a-]", "-", true},
    {"[[:digit:]]x", "7x", true},
    {"[[:digit:]]x", "ax", false},
    {"[[:upper:][:digit:]]", "Q", true},
    {"[abc", "[abc", true},   // no closing bracket: "[" is an ordinary byte
    {"[abc", "a", false},
    {"a\\*", "a\\bc", true},  // backslash escapes nothing
    {"a\\*", "a*", false},
    {".*", ".hidden", true},
    {"*", ".hidden", true},  // no special leading dot
    {"a/*", "a/b/c", true},  // "/" is an ordinary byte; callers split segments
    {"\xc3\xa4*", "\xc3\xa4rger", true},
    {"?rger", "\xc3\xa4rger", false},  // one byte, not one character
    {"*x*x*x*x*x*x*y", "xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx", false},
};

TEST(PathPattern, MatchesAsTheShellDoesForEveryRow) {
  for (const Case& c : CASES) {
    SCOPED_TRACE(std::string("pattern \"") + c.pattern + "\", text \"" + c.text + "\"");
    EXPECT_EQ(tuf::pattern_matches(c.pattern, c.text), c.matches);
  }
}

}  // namespace
