// Tests for install/batch_template.h: one-pass placeholder filling.
#include "install/batch_template.h"

#include "install/error.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Doubled braces are escapes and pair up from the left: in "{{{a}}}" the first two give "{", "{a}"
// gives "1" and the last two give "}", hence "{1}".
TEST(FillTemplate, ReplacesPlaceholdersInOnePass) {
  // "braces" holds text that a second pass over the output would change, and "unused" appears in
  // no template, which shows that a surplus value is no error.
  const install::TemplateValues values = {
      {"a", "1"}, {"b", "two words"}, {"braces", "{a} {{b}} }"}, {"unused", "x"}};
  struct Case {
    std::string text, expected;
  } cases[] = {
      {"", ""},
      {"no placeholders", "no placeholders"},
      {"{a}-{b}", "1-two words"},
      {"{a}{a}{a}", "111"},
      {"{{a}}", "{a}"},
      {"{{{a}}}", "{1}"},
      {"}}{{", "}{"},
      {"line1\n{a}\nline3", "line1\n1\nline3"},
      // An inserted value is text, never searched for placeholders again.
      {"[{braces}]", "[{a} {{b}} }]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(install::fill_template(c.text, values), c.expected);
  }
}

// Offsets count bytes of the template from zero, escapes included: in "{{a}" the pair takes 0 and
// 1, "a" is 2, so the lone "}" is at 3. Blanks and case belong to the name.
TEST(FillTemplate, FailsOnMissingValuesAndSingleBracesNamingThem) {
  const install::TemplateValues values = {{"a", "1"}};
  struct Case {
    std::string text, message_part;
  } cases[] = {
      {"{missing}", "no value for placeholder {missing} at offset 0"},
      {"x {}", "no value for placeholder {} at offset 2"},
      {"{ a }", "no value for placeholder { a }"},
      {"{A}", "no value for placeholder {A}"},
      {"{a", "single '{' at offset 0 opens no placeholder"},
      {"a}", "single '}' at offset 1 closes no placeholder"},
      {"{a{a}}", "single '{' at offset 0 opens no placeholder"},
      {"{{a}", "single '}' at offset 3 closes no placeholder"},
      {"{a} }", "single '}' at offset 4"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    try {
      const auto filled = install::fill_template(c.text, values);
      ADD_FAILURE() << "filled to " << filled;
    } catch (const install::Error& failure) {
      // A substring is enough, so a case may leave out the offset.
      EXPECT_NE(std::string(failure.what()).find(c.message_part), std::string::npos)
          << failure.what();
    }
  }
}

}  // namespace
