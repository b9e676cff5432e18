// Tests of the mapping notation, on the stream path (JsonNotation) and from a document.
#include "text/json_notation.h"
#include "text/notation.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <utility>

namespace text {
namespace {

// Checks that JSON values come out in a Python-like notation and that two routes to it agree. One
// route is JsonNotation::convert(), which reads the text directly; the other parses an nlohmann
// document and passes it to to_notation(). A table drives the first test through both, and later
// tests cover float round trips, malformed lines, the nesting limit and repeated keys, for which
// the caller has to switch from the first route to the second.
struct Case {
  const char* json;      // the value of member "v"
  const char* expected;  // its notation
  bool document_too = true;  // a document shows it the same way
};

// Text takes single quotes, double ones if it holds ' but no ", and an escaped \' if it holds
// both. Floats use an exponent below 0.0001 and from 1e16 on. The two 30- and 20-digit integers
// skip the document check because nlohmann keeps integers past 64 bits as doubles and loses
// digits; 18446744073709551615 is 2^64 - 1 and still fits.
const Case CASES[] = {
    {R"("plain")", "'plain'"},
    {R"("it's")", R"("it's")"},
    {R"("it's \"x\"")", R"('it\'s "x"')"},
    {R"("say \"hi\"")", R"('say "hi"')"},
    {R"("back\\slash")", R"('back\\slash')"},
    {R"("a\nb\rc\td")", R"('a\nb\rc\td')"},
    {R"("\u0001\u001f\u007f")", R"('\x01\x1f\x7f')"},
    {R"("\u0085\u00a0\u00ad")", R"('\x85\xa0\xad')"},
    {R"("\u2028\u200b\ue000")", R"('\u2028\u200b\ue000')"},
    {R"("\ud83d\ude00 Grüße 日本")", "'😀 Grüße 日本'"},
    {R"("\udb40\udc01")", R"('\U000e0001')"},
    {R"("")", "''"},
    {"0", "0"},
    {"-0", "0"},
    {"-17", "-17"},
    {"18446744073709551615", "18446744073709551615"},
    {"123456789012345678901234567890", "123456789012345678901234567890", false},
    {"-98765432109876543210", "-98765432109876543210", false},
    {"12.0", "12.0"},
    {"0.25", "0.25"},
    {"1e2", "100.0"},
    {"0.00001", "1e-05"},
    {"0.0001", "0.0001"},
    {"1.5e16", "1.5e+16"},
    {"1e15", "1000000000000000.0"},
    {"1e16", "1e+16"},
    {"123456789.125", "123456789.125"},
    {"0.1", "0.1"},
    {"-2.5e-7", "-2.5e-07"},
    {"1e300", "1e+300"},
    {"-0.0", "-0.0"},
    {"true", "True"},
    {"false", "False"},
    {"null", "None"},
    {"[]", "[]"},
    {"{}", "{}"},
    {R"([1, "a", [null, {"k": false}]])", "[1, 'a', [None, {'k': False}]]"},
    {R"({"z": 1, "a": {"y": [], "b": 2.5}})", "{'z': 1, 'a': {'y': [], 'b': 2.5}}"},
};

TEST(Notation, ShowsEveryKindOfValue) {
  JsonNotation reader;
  std::string notation, type;
  for (const auto& c : CASES) {
    SCOPED_TRACE(c.json);
    std::string line = std::string(R"({"message_type": "t", "v": )") + c.json + "}";
    std::string expected = std::string("{'message_type': 't', 'v': ") + c.expected + "}";
    // One reader and the same two strings serve all cases, so anything left over from the previous
    // case would spoil the comparison.
    auto result = reader.convert(line, notation, type);
    ASSERT_TRUE(result.valid);
    ASSERT_TRUE(result.top_is_object);
    EXPECT_EQ(notation, expected);
    if (c.document_too) {
      EXPECT_EQ(to_notation(nlohmann::ordered_json::parse(line)), expected);
    }
  }
}

// The values include the smallest subnormal and the largest finite double, and the comparison is
// exact: one digit too few fails it.
TEST(Notation, FloatsReadBackExactly) {
  for (double value : {0.1, 1.0 / 3, 2.0 / 3 * 1e-5, 6.02214076e23, 5e-324, 1.7976931348623157e308}) {
    std::string text;
    append_float(text, value);
    SCOPED_TRACE(text);
    EXPECT_EQ(std::strtod(text.c_str(), nullptr), value);
    // A point or an exponent keeps a float from reading like an integer.
    EXPECT_NE(text.find_first_of(".e"), std::string::npos);
  }
}

TEST(Notation, StreamReaderIsStrictJson) {
  const char* invalid[] = {
      "{\"a\": 01}", "{\"a\": 1.}", "{\"a\": .5}", "{\"a\": -}", "{\"a\": 1e}", "{\"a\": +1}",
      "{\"a\": tru}", "{\"a\": nul}", "{\"a\": [1,]}", "{\"a\": 1,}", "{,}", "{\"a\" 1}",
      "{'a': 1}", "{\"a\": \"tab\there\"}", "{\"a\": \"\\x41\"}", "{\"a\": \"\\u12\"}",
      "{\"a\": \"\\ud800\"}", "{\"a\": \"\\udc00\\ud800\"}", "{\"a\": \"open}", "{\"a\": NaN}",
      "{\"a\": Infinity}", "{\"a\": 1} x", "{\"a\": 1}}", "{\"a\":\v1}",
  };
  JsonNotation reader;
  std::string notation, type;
  for (const char* line : invalid) {
    SCOPED_TRACE(line);
    EXPECT_FALSE(reader.convert(line, notation, type).valid);
    // The document parser must refuse the same lines, or the two routes would disagree on what is
    // valid.
    EXPECT_THROW(auto doc = nlohmann::ordered_json::parse(line), nlohmann::json::parse_error);
  }
  // The object is a level of its own: this nests MAX_JSON_DEPTH + 1 levels, the accepted line
  // below MAX_JSON_DEPTH - 1.
  std::string deep(MAX_JSON_DEPTH, '[');
  deep = "{\"a\": " + deep + std::string(MAX_JSON_DEPTH, ']') + "}";
  EXPECT_FALSE(reader.convert(deep, notation, type).valid);  // refused, never a stack overflow
  std::string fits(MAX_JSON_DEPTH - 2, '[');
  fits = "{\"a\": " + fits + std::string(MAX_JSON_DEPTH - 2, ']') + "}";
  auto fitting = reader.convert(fits, notation, type);
  EXPECT_TRUE(fitting.valid);
  EXPECT_TRUE(fitting.top_is_object);

  const std::pair<const char*, const char*> valid[] = {
      {"{ \"a\" :\t[ 1 , 2 ]\r\n}", "{'a': [1, 2]}"},
      {R"({"\u0041\u00e4\/": "\"\\\b\f"})", R"({'Aä/': '"\\\x08\x0c'})"},
      {R"({"message_type": "st\u0061tus"})", "{'message_type': 'status'}"},
      {R"({"a\u0062": 1, "ab": 2})", "{'ab': 2}"},  // the same key, written twice
  };
  for (const auto& [line, expected] : valid) {
    SCOPED_TRACE(line);
    auto result = reader.convert(line, notation, type);
    EXPECT_TRUE(result.valid);
    EXPECT_TRUE(result.top_is_object);
    // An object that repeats a key is shown from its document: the key in its first place,
    // with its last value.
    if (result.repeated_key) notation = to_notation(*reader.document(line));
    EXPECT_EQ(notation, expected);
  }
  reader.convert(R"({"message_type": "st\u0061tus"})", notation, type);
  EXPECT_EQ(type, "status");
}

}  // namespace
}  // namespace text
