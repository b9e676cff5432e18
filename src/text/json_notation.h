// text/json_notation.h: a strict JSON reader that writes mapping notation as it reads, for the
// stream path (no document is built; a general-purpose parser is several times slower here).
#pragma once

#include "text/json_reader.h"

#include <nlohmann/json.hpp>

#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace text {

// Not thread-safe; keeps its scratch buffers from one call to the next.
class JsonNotation {
 public:
  struct Result {
    bool valid = false;          // exactly one JSON value (RFC 8259), nothing after it
    bool top_is_object = false;
    bool repeated_key = false;   // some object holds a key twice
    bool has_type = false;       // the top-level object has a message_type member
    bool type_is_text = false;   // ... whose value is text
  };

  // Reads `text` (valid UTF-8) and writes its value in mapping notation to `out` (replacing
  // its content). The top-level member message_type is written to `type`: text as it is, any
  // other value in notation. Nesting deeper than MAX_JSON_DEPTH counts as not JSON.
  Result convert(std::string_view text, std::string& out, std::string& type);

  using Json = nlohmann::ordered_json;

  // `text` as a document, read by the same reader as convert(), so the two never disagree:
  // a repeated key keeps its first place with its last value; a number past the double
  // range is infinite (as the notation shows it); a whole number past 64 bits is a double.
  // nullopt exactly when convert() finds `text` not valid.
  std::optional<Json> document(std::string_view text);

 private:
  class NotationOutput;
  std::string m_scratch;                 // a decoded string with escapes
  std::vector<std::string_view> m_keys;  // keys of the open objects, for repeated keys
  std::deque<std::string> m_escaped_keys;  // the keys above that held escapes (stable)
};

}  // namespace text
