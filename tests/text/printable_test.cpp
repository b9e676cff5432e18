// Tests of the one way untrusted text is shown on a line: what is escaped, what stays.
#include "text/printable.h"
#include "text/utf8.h"

#include <gtest/gtest.h>

namespace text {
namespace {

// Feeds printable() plain, control and malformed text and compares the escaped result, then checks
// that append_printable() can leave line feeds alone. Control characters and broken bytes become
// visible escapes, while letters past ASCII and backslashes pass unchanged.
TEST(Printable, EscapesWhatATerminalOrAReaderWouldTakeForSomethingElse) {
  struct Case {
    const char* name;
    std::string in, out;
  };
  // The NUL case needs its explicit length 3, or the string would end at "a". U+0085, two bytes in
  // UTF-8, gives one \x85, while each byte of a broken sequence gets its own escape.
  const Case cases[] = {
      {"plain text", "Update auf 6.1: C:\\Quill hold", "Update auf 6.1: C:\\Quill hold"},
      {"line breaks and tab", "a\nb\r\nc\td", "a\\nb\\r\\nc\\td"},
      {"terminal escapes", "\x1b[2J\x07\x08\x7f", "\\x1b[2J\\x07\\x08\\x7f"},
      {"NUL", std::string("a\0b", 3), "a\\x00b"},
      {"C1 controls", "\xc2\x85\xc2\x9b", "\\x85\\x9b"},
      {"line and paragraph separators, bidi override", "\xe2\x80\xa8\xe2\x80\xa9\xe2\x80\xae",
       "\\u2028\\u2029\\u202e"},
      {"letters past ASCII stay", "Grüße 日本 😀", "Grüße 日本 😀"},
      {"byte that is no UTF-8", "B\xfcro", "B\\xfcro"},
      {"cut-off sequence", "ab\xe2\x82", "ab\\xe2\\x82"},
      {"overlong slash", "\xc0\xaf", "\\xc0\\xaf"},
      {"surrogate", "\xed\xa0\x80", "\\xed\\xa0\\x80"},
      {"past U+10FFFF", "\xf4\x90\x80\x80", "\\xf4\\x90\\x80\\x80"},
      {"plane 14 tag", "\xf3\xa0\x80\x81", "\\U000e0001"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(printable(c.in), c.out);
    EXPECT_TRUE(is_valid_utf8(printable(c.in)));
  }
}

// Only the line feed is spared: carriage return and escape are still written as \r and \x1b.
TEST(Printable, KeepsLineFeedsOnlyWhenAsked) {
  std::string out;
  append_printable(out, "first\nsecond\r\x1b", LineFeeds::keep);
  EXPECT_EQ(out, "first\nsecond\\r\\x1b");
}

}  // namespace
}  // namespace text
