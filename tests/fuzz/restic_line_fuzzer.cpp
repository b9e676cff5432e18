// tests/fuzz/restic_line_fuzzer.cpp: fuzz entry point for restic's output lines (untrusted
// bytes from a child process). Oracles: every text a general JSON parser accepts is JSON to
// the stream reader too (it also takes numbers past the double range, as inf); and every
// record it echoes as an object can be read as a document by the same rules, with the same
// notation, so the summary always reaches the report (1e400 and 1e999 once did not).
#include "text/notation.h"
#include "app/restic_output.h"

#include <nlohmann/json.hpp>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string>

namespace {

// Whether `text` nests deeper than the stream reader allows (strings skipped).
bool nests_too_deep(std::string_view text) {
  int depth = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (in_string) {
      if (c == '\\') ++i;
      else if (c == '"') in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > text::MAX_JSON_DEPTH) return true;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return false;
}

// A whole number past 64 bits keeps its digits in the echo but is a double in a document.
bool has_huge_number(const nlohmann::ordered_json& doc) {
  if (doc.is_structured()) {
    for (const auto& item : doc)
      if (has_huge_number(item)) return true;
    return false;
  }
  return doc.is_number_float() && std::abs(doc.get<double>()) >= 9.2e18;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static app::RecordReader reader;
  std::string_view line(reinterpret_cast<const char*>(data), size);
  const app::Record& record = reader.read(line);
  if (record.kind == app::Record::Kind::blank) return 0;
  const std::string text(record.text);
  const bool ours = record.kind != app::Record::Kind::invalid;
  // nlohmann reads a NUL byte as the end of its input, so "45\0x" is 45 to it.
  const bool comparable = !nests_too_deep(text) && text.find('\0') == std::string::npos;
  if (!ours && comparable && nlohmann::ordered_json::accept(text)) std::abort();
  if (record.kind != app::Record::Kind::object) return 0;
  const nlohmann::ordered_json doc = reader.document();
  if (!doc.is_object()) std::abort();
  if (!has_huge_number(doc) && text::to_notation(doc) != record.notation) std::abort();
  return 0;
}
