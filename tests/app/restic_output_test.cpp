// Tests of cutting restic's output into lines and decoding its records.
#include "app/restic_output.h"

#include "text/notation.h"

#include <gtest/gtest.h>

namespace app {
namespace {

using Json = nlohmann::ordered_json;

// Passes the chunks in order through one splitter, so a line or a CR LF pair cut between two
// chunks is joined by the state the splitter keeps from one feed to the next.
std::vector<std::string> split(const std::vector<std::string>& chunks) {
  LineSplitter splitter;
  std::vector<std::string> lines;
  // Builds an owned string from the view, so the result does not depend on how long the bytes
  // behind the view stay valid.
  auto on_line = [&](std::string_view line) { lines.emplace_back(line); };
  for (const auto& chunk : chunks) splitter.feed(chunk, on_line);
  // Delivers a last line that has no terminator: "par", "tial" and " line" can only be known to be
  // complete here. After "x\n" nothing is pending, so no extra empty line appears.
  splitter.finish(on_line);
  return lines;
}

TEST(ResticOutput, LinesEndAtLineFeedCarriageReturnOrBoth) {
  using Lines = std::vector<std::string>;
  // A line feed joins a CR directly before it: "\r", "\n", "\n" gives two empty lines, not three,
  // since the first line feed completes the pair and the second ends a line of its own.
  const std::pair<std::vector<std::string>, Lines> cases[] = {
      {{"a\nb\r\nc\rd"}, {"a", "b", "c", "d"}},
      {{"a\r", "\nb\n"}, {"a", "b"}},            // CR LF split between two reads
      {{"a\r", "b\r", "\r\n"}, {"a", "b", ""}},  // lone CRs, then an empty line
      {{"\n\n"}, {"", ""}},
      {{"par", "tial", " line"}, {"partial line"}},
      {{"x\n", ""}, {"x"}},
      {{"\r", "\n", "\n"}, {"", ""}},
  };
  for (const auto& [chunks, expected] : cases) {
    SCOPED_TRACE(::testing::PrintToString(chunks));
    EXPECT_EQ(split(chunks), expected);
  }
}

TEST(ResticOutput, ClassifiesLinesAndEchoesThem) {
  struct Case {
    std::string line;
    Record::Kind kind;
    const char* echo;
    bool summary = false;
  };
  // The summary flag needs a top-level message_type of exactly "summary"; "Summary" and the nested
  // one leave it false. A repeated key keeps its first place but takes its last value, so "a" with
  // 1 and then 2 echoes as 'a': 2 ahead of message_type. Valid JSON that is no object echoes
  // nothing.
  const Case cases[] = {
      {"", Record::Kind::blank, ""},
      {" \t  ", Record::Kind::blank, ""},
      {R"(  {"message_type": "status", "percent_done": 0.5}  )", Record::Kind::object,
       "Typ: status Daten: {'message_type': 'status', 'percent_done': 0.5}\n"},
      {R"({"percent_done": 1})", Record::Kind::object, "Typ: None Daten: {'percent_done': 1}\n"},
      {R"({"message_type": 7})", Record::Kind::object, "Typ: 7 Daten: {'message_type': 7}\n"},
      {R"({"message_type": ["a", {"b": null}], "x": {"message_type": "summary"}})", Record::Kind::object,
       "Typ: ['a', {'b': None}] Daten: {'message_type': ['a', {'b': None}], 'x': {'message_type': 'summary'}}\n"},
      {R"({"message_type": "summary", "files_new": 3})", Record::Kind::object,
       "Typ: summary Daten: {'message_type': 'summary', 'files_new': 3}\n", true},
      {R"({"message_type": "Summary"})", Record::Kind::object, "Typ: Summary Daten: {'message_type': 'Summary'}\n"},
      {R"({"a": 1, "message_type": "x", "a": 2})", Record::Kind::object,
       "Typ: x Daten: {'a': 2, 'message_type': 'x'}\n"},
      {"  not json  ", Record::Kind::invalid, "Kein gültiges JSON: not json\n"},
      {R"({"a": 1} {"b": 2})", Record::Kind::invalid, "Kein gültiges JSON: {\"a\": 1} {\"b\": 2}\n"},
      {R"({"a": 1)", Record::Kind::invalid, "Kein gültiges JSON: {\"a\": 1\n"},
      {"NaN", Record::Kind::invalid, "Kein gültiges JSON: NaN\n"},
      {"[1, 2]", Record::Kind::not_object, ""},
      {"\"text\"", Record::Kind::not_object, ""},
      {"null", Record::Kind::not_object, ""},
      {"{\"message_type\": \"status\", \"f\": \"bad \xff\xfe byte\"}", Record::Kind::object,
       "Typ: status Daten: {'message_type': 'status', 'f': 'bad \xEF\xBF\xBD\xEF\xBF\xBD byte'}\n"},
      {"\xc3(", Record::Kind::invalid, "Kein gültiges JSON: \xEF\xBF\xBD(\n"},
  };
  RecordReader reader;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    // One reader serves the whole table, so state left over from one line would show in the record
    // of the next.
    const Record& record = reader.read(c.line);
    EXPECT_EQ(record.kind, c.kind);
    EXPECT_EQ(record.summary, c.summary);
    std::string echo;
    append_echo(echo, record);
    EXPECT_EQ(echo, c.echo);
  }
}

// Issue 8: the fallback for repeated keys and the summary path re-parsed the line with
// another reader, which refuses numbers past the double range: the run ended and no report
// was mailed. The document now follows the echo's rules.
TEST(ResticOutput, DocumentAgreesWithTheEcho) {
  struct Case {
    std::string line;
    const char* echo;
  };
  // Numbers at the edges: 1e999 overflows to inf, 1e-400 underflows to 0.0, -0 becomes the integer
  // 0, and the largest unsigned and smallest signed 64-bit integers keep every digit. Repeated
  // keys collapse inside nested objects too.
  const Case cases[] = {
      {R"({"message_type": "summary", "data_added": 1e999, "files_new": 3})",
       "Typ: summary Daten: {'message_type': 'summary', 'data_added': inf, 'files_new': 3}\n"},
      {R"({"a": 1e400, "message_type": "x", "a": -1e400, "b": {"c": 1, "c": [1e-400]}})",
       "Typ: x Daten: {'a': -inf, 'message_type': 'x', 'b': {'c': [0.0]}}\n"},
      {R"({"message_type": "summary", "n": -0, "big": 18446744073709551615, "neg": -9223372036854775808})",
       "Typ: summary Daten: {'message_type': 'summary', 'n': 0, 'big': 18446744073709551615, 'neg': -9223372036854775808}\n"},
  };
  RecordReader reader;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    const Record& record = reader.read(c.line);
    ASSERT_EQ(record.kind, Record::Kind::object);
    std::string echo;
    append_echo(echo, record);
    EXPECT_EQ(echo, c.echo);
    // Takes the document of the line read last, so it must come before the next read. The ordered
    // Json type keeps the key order, without which the text below could not match the echo.
    Json doc = reader.document();
    EXPECT_EQ("Typ: " + record.type + " Daten: " + text::to_notation(doc) + "\n", c.echo);
  }
}

// restic's standard error as the service reads it: the error records of restic 0.14 and of
// later versions name their file, a skipped source path is named, other lines name nothing.
TEST(ResticOutput, StandardErrorNamesUnreadableFilesAndSkippedPaths) {
  struct Case {
    const char* line;
    std::optional<std::string> file;     // of an error record
    std::optional<std::string> skipped;  // a source path restic left out
  };
  const Case cases[] = {
      {R"({"message_type":"error","error":{"Op":"open","Path":"/data/b","Err":13},)"
       R"("during":"archival","item":"/data/b"})",
       "/data/b", std::nullopt},
      {R"({"message_type":"error","error":{"message":"open /data/c: permission denied"},)"
       R"("during":"archival","item":"/data/c"})",
       "/data/c", std::nullopt},
      {R"(  {"message_type":"error","error":{"Op":"lstat","Path":"/data/d","Err":13}} )", "/data/d",
       std::nullopt},
      {R"({"message_type":"error","error":{"message":"kein Name"}})", std::nullopt, std::nullopt},
      {R"({"message_type":"status","item":"/data/e"})", std::nullopt, std::nullopt},
      {"Warning: at least one source file could not be read", std::nullopt, std::nullopt},
      {"{kein JSON", std::nullopt, std::nullopt},
      {"/data/nicht da does not exist, skipping", std::nullopt, "/data/nicht da"},
      {"/data/x does not exist, skipping\r", std::nullopt, "/data/x"},
      {" does not exist, skipping", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    auto record = error_record(c.line);
    EXPECT_EQ(record ? error_record_file(*record) : std::nullopt, c.file);
    auto skipped = skipped_missing_path(c.line);
    EXPECT_EQ(skipped ? std::optional<std::string>(*skipped) : std::nullopt, c.skipped);
  }
}

}  // namespace
}  // namespace app
