// tests/tuf/canonical_json_test.cpp: the OLPC canonical form that signatures cover.
#include "tuf/canonical_json.h"

#include "tuf/error.h"
#include "tuf/strict_json.h"

#include <gtest/gtest.h>

namespace {

TEST(CanonicalJson, WritesTheCanonicalForm) {
  struct Case {
    const char* input;
    const char* canonical;
  };
  const Case cases[] = {
      {R"({"b": 1, "a": [true, false, null]})", R"({"a":[true,false,null],"b":1})"},
      {R"({"z": {"y": 2, "x": -3}, "A": "q"})", R"({"A":"q","z":{"x":-3,"y":2}})"},
      // Only quote and backslash are escaped; control characters and UTF-8 stay raw.
      {R"(["a\"b\\c", "t\tn\n", "ü"])", "[\"a\\\"b\\\\c\",\"t\tn\n\",\"\xc3\xbc\"]"},
      {R"({"é": 1, "z": 2, "Z": 3})", "{\"Z\":3,\"z\":2,\"\xc3\xa9\":1}"},
      {R"(18446744073709551615)", "18446744073709551615"},
      {R"({})", "{}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(tuf::canonical_json(tuf::parse_strict_json(c.input, "case")), c.canonical);
  }
}

TEST(CanonicalJson, RefusesFloatingPointNumbers) {
  EXPECT_THROW(tuf::canonical_json(tuf::parse_strict_json(R"({"a": 1.5})", "case")),
               tuf::Error);
}

TEST(StrictJson, RefusesAmbiguousOrHostileText) {
  const std::string deep = std::string(100, '[') + std::string(100, ']');
  const std::string cases[] = {
      R"({"a": 1, "a": 2})",  // a repeated member: which one was signed?
      R"({"a": {"b": 1, "b": 1}})",
      "{\"a\": \"\xff\"}",    // invalid UTF-8
      R"({"a": 1)",
      "",
      deep,
      std::string("{}\0{\"anything\": 1}", 18),  // bytes after a NUL were once ignored
      std::string("{\"a\": \"x\0y\"}", 12),       // a raw NUL inside a string
  };
  for (const std::string& text : cases) {
    SCOPED_TRACE(text.substr(0, 40));
    EXPECT_THROW(tuf::parse_strict_json(text, "case"), tuf::Error);
  }
}

}  // namespace
