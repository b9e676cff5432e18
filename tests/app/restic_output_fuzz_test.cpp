// Differential test of the stream reader against nlohmann's parser on mutated restic lines:
// both must agree on what is JSON, and on the notation of every object they both read.
#include "text/notation.h"
#include "app/restic_output.h"

#include <gtest/gtest.h>

#include <random>

namespace app {
namespace {

const char* SEEDS[] = {
    R"({"message_type":"status","seconds_elapsed":3,"percent_done":0.0123,"total_files":12,"files_done":3,"total_bytes":12345,"bytes_done":678,"current_files":["/home/a/Grüße.txt","/x"]})",
    R"({"message_type":"summary","files_new":1,"files_changed":0,"dirs_new":3,"total_duration":0.293981165,"snapshot_id":"6740b02a"})",
    R"({"message_type":"error","error":{"message":"lstat /x: permission denied"},"during":"archival","item":"/x"})",
    R"({"message_type":"verbose_status","action":"new","item":"/a \"b\" 'c'\\d\n","duration":1e-7,"data_size":-0})",
    R"([true, false, null, {"k": [1.5e300, -2E-3, 0]}])",
};

// A deterministic mutation: flip, insert, delete or cut.
std::string mutate(std::string text, std::mt19937& rng) {
  static const char INSERTS[] = "{}[],:\"\\/ \t01-.eE+utfnal\x80\xc3\xa4\xff";
  int edits = 1 + static_cast<int>(rng() % 3);
  for (int e = 0; e < edits && !text.empty(); ++e) {
    std::size_t at = rng() % text.size();
    switch (rng() % 4) {
      case 0: text[at] = static_cast<char>(rng() % 256); break;
      case 1: text.insert(at, 1, INSERTS[rng() % (sizeof INSERTS - 1)]); break;
      case 2: text.erase(at, 1); break;
      default: text.resize(at); break;
    }
  }
  return text;
}

TEST(ResticOutputFuzz, AgreesWithAGeneralJsonParserOnMutatedLines) {
  std::mt19937 rng(20261215);
  RecordReader reader;
  int objects = 0, invalid = 0;
  for (int round = 0; round < 30000; ++round) {
    std::string line = mutate(SEEDS[round % std::size(SEEDS)], rng);
    const Record& record = reader.read(line);
    if (record.kind == Record::Kind::blank) continue;
    std::string text(record.text);
    SCOPED_TRACE(text);
    bool accepted = nlohmann::ordered_json::accept(text);
    if (!accepted && record.kind != Record::Kind::invalid) {
      // A number past the double range is JSON (shown as inf); nlohmann refuses it.
      try {
        auto doc = nlohmann::ordered_json::parse(text);
      } catch (const nlohmann::json::out_of_range&) {
        continue;
      } catch (const nlohmann::json::parse_error&) {
      }
    }
    ASSERT_EQ(record.kind != Record::Kind::invalid, accepted);
    if (record.kind != Record::Kind::object) {
      invalid += record.kind == Record::Kind::invalid;
      continue;
    }
    ++objects;
    auto doc = nlohmann::ordered_json::parse(text);
    // Whole numbers past 64 bits keep their digits here, not in a document.
    bool huge = false;
    auto flat = doc.flatten();
    for (const auto& item : flat.items())
      huge |= item.value().is_number_float() && item.value().get<double>() >= 1.8e19;
    if (!huge) {
      ASSERT_EQ(record.notation, text::to_notation(doc));
    }
  }
  // The mutations reach both sides of the question.
  EXPECT_GT(objects, 1000);
  EXPECT_GT(invalid, 1000);
}

}  // namespace
}  // namespace app
