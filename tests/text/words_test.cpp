// Tests of splitting FILES_TO_BACKUP into paths on both platforms.
#include "text/words.h"

#include <gtest/gtest.h>

namespace text {
namespace {

using Words = std::vector<std::string>;

TEST(Words, SplitsLikeThePosixShellWithoutExpansion) {
  // Inside double quotes a backslash escapes only a quote or another backslash, so \c and \$ keep
  // theirs. Adjacent quoted and bare parts join into one word, and an empty pair of quotes
  // standing alone makes an empty word.
  const std::pair<const char*, Words> cases[] = {
      {"", {}},
      {"  \t\r\n ", {}},
      {"/a /b", {"/a", "/b"}},
      {"  /a\t/b\r\n/c  ", {"/a", "/b", "/c"}},
      {R"("/my docs" /b)", {"/my docs", "/b"}},
      {R"('/it''s' x)", {"/its", "x"}},
      {R"('a "b" \c $HOME')", {R"(a "b" \c $HOME)"}},
      {R"("a \"b\" \\ \c \$x")", {R"(a "b" \ \c \$x)"}},
      {R"(a\ b c\\d \'e)", {"a b", R"(c\d)", "'e"}},
      {R"(x'' '' "")", {"x", "", ""}},
      {"ab'c d'ef", {"abc def"}},
      {"#not-a-comment *.txt ~/x $HOME", {"#not-a-comment", "*.txt", "~/x", "$HOME"}},
      {"/Bilder/Grüße", {"/Bilder/Grüße"}},
  };
  for (const auto& [text, expected] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(split_posix(text), expected);
  }
}

// In "/a\" the backslash escapes the last quote, which leaves the first one open.
TEST(Words, PosixRefusesUnclosedQuotesAndTrailingBackslash) {
  for (const char* text : {"'/a", R"("/a)", R"("/a\")", R"(/a\)", R"(a "b" 'c)"}) {
    SCOPED_TRACE(text);
    EXPECT_THROW(split_posix(text), SplitError);
  }
}

TEST(Words, SplitsAtWhiteSpaceOnWindows) {
  // Quotes and backslashes are ordinary characters here: "C:\My Docs" falls into two words, each
  // keeping its quote. The vertical tab \x0b counts as white space.
  const std::pair<const char*, Words> cases[] = {
      {"", {}},
      {"   ", {}},
      {R"(C:\Users\a  D:\b)", {R"(C:\Users\a)", R"(D:\b)"}},
      {R"("C:\My Docs" x)", {R"("C:\My)", R"(Docs")", "x"}},
      {"\tC:\\a\r\nC:\\b\x0b", {R"(C:\a)", R"(C:\b)"}},
      {"'unclosed \\", {"'unclosed", "\\"}},
  };
  for (const auto& [text, expected] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(split_windows(text), expected);
  }
}

}  // namespace
}  // namespace text
