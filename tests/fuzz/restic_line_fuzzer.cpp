// libFuzzer entry point for restic's output lines (untrusted bytes from a child process):
//   clang++-14 -std=c++20 -g -O1 -fsanitize=fuzzer,address,undefined -Isrc \
//     tests/fuzz/restic_line_fuzzer.cpp src/app/restic_output.cpp src/app/json_notation.cpp \
//     src/app/notation.cpp -o restic_line_fuzzer
// The same checks run under GCC as RecordReader differential tests in tests/app.
#include "app/notation.h"
#include "app/restic_output.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static app::RecordReader reader;
  std::string_view line(reinterpret_cast<const char*>(data), size);
  const app::Record& record = reader.read(line);
  std::string text(record.text);
  if (record.kind == app::Record::Kind::blank) return 0;
  bool ours = record.kind != app::Record::Kind::invalid;
  bool accepted = true;
  try {
    auto doc = nlohmann::ordered_json::parse(text);
    if (record.kind == app::Record::Kind::object && record.notation.empty()) std::abort();
  } catch (const nlohmann::json::out_of_range&) {
    return 0;  // a number past the double range: JSON to us (inf), refused by nlohmann
  } catch (const nlohmann::json::parse_error&) {
    accepted = false;
  }
  if (accepted != ours) std::abort();
  return 0;
}
