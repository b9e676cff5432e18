// Tests of the UTF-8 decoder and encoder.
#include "text/utf8.h"

#include "text/printable.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>

namespace text {
namespace {

// Checks the UTF-8 functions on the same kinds of input: recognising well-formed text, replacing
// what is malformed with U+FFFD, and encoding single code points that must decode to themselves.
TEST(Utf8, TellsWellFormedText) {
  const std::pair<std::string, bool> cases[] = {
      {"", true},          {"Büro", true},       {"\xf0\x9f\x98\x80", true},
      {"B\xfcro", false},  {"\xc3", false},      {"\xc0\xaf", false},
      {"\xed\xa0\x80", false}, {"\xf4\x90\x80\x80", false}, {"\xff", false},
  };
  for (const auto& [bytes, valid] : cases) {
    SCOPED_TRACE(printable(bytes));
    EXPECT_EQ(is_valid_utf8(bytes), valid);
  }
}

TEST(Utf8, ReplacesEachIllFormedSequence) {
  // A cut-off but valid beginning such as e2 82 becomes one U+FFFD; where the second byte cannot
  // follow the first, as in ed a0 80, each byte gets one. Literals are split before "e" and "b"
  // because a hex escape would swallow those letters as digits.
  const std::pair<std::string, std::string> cases[] = {
      {"plain ascii", "plain ascii"},
      {"Gr\xc3\xbc\xc3\x9f" "e", "Gr\xc3\xbc\xc3\x9f" "e"},
      {"a\x80" "b", "a\xEF\xBF\xBD" "b"},
      {"\xe2\x82", "\xEF\xBF\xBD"},                        // truncated: one replacement
      {"\xe2\x82x", "\xEF\xBF\xBDx"},
      {"\xc0\xaf", "\xEF\xBF\xBD\xEF\xBF\xBD"},            // overlong
      {"\xed\xa0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate
      {"\xf4\x90\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80"},
  };
  for (const auto& [in, expected] : cases) {
    SCOPED_TRACE(::testing::PrintToString(in));
    std::string buffer;
    EXPECT_EQ(to_valid_utf8(in, buffer), expected);
  }
}

TEST(Utf8, EncodesEachLengthAndReadsItBack) {
  // One code point for each length from 1 to 4 bytes.
  for (char32_t cp : {U'A', U'\u00fc', U'\u20ac', U'\U0001F600'}) {
    SCOPED_TRACE(static_cast<unsigned>(cp));
    std::string out;
    append_utf8(out, cp);
    int length = utf8_sequence_length(out, 0);
    // Stops before a wrong length reaches utf8_code_point().
    ASSERT_EQ(static_cast<std::size_t>(length), out.size());
    EXPECT_EQ(utf8_code_point(out, 0, length), cp);
  }
}

}  // namespace
}  // namespace text
