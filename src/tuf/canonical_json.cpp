// tuf/canonical_json.cpp: OLPC canonical JSON writer.
#include "tuf/canonical_json.h"

#include "tuf/error.h"

#include <algorithm>
#include <vector>

namespace tuf {
namespace {

// Turns a JSON tree into one canonical byte string in a single recursive walk. canonical_json
// starts an empty buffer, append_value adds the text for each value's type and calls itself for
// children, and string values and member names both pass through append_string, so they are
// escaped alike. Bytes other than the quote and the backslash are copied as they are, line breaks
// and control characters included.
void append_string(std::string& out, const std::string& text) {
  out += '"';
  for (char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
    }
    out += c;
  }
  out += '"';
}

// Depth is bounded by the strict parser (64 levels), so recursion is safe for parsed input.
void append_value(std::string& out, const nlohmann::ordered_json& value) {
  using Type = nlohmann::ordered_json::value_t;
  switch (value.type()) {
    case Type::null:
      out += "null";
      return;
    case Type::boolean:
      out += value.get<bool>() ? "true" : "false";
      return;
    case Type::number_integer:
      out += std::to_string(value.get<std::int64_t>());
      return;
    case Type::number_unsigned:
      // Read as unsigned so that values above 9223372036854775807 keep their digits.
      out += std::to_string(value.get<std::uint64_t>());
      return;
    case Type::string:
      append_string(out, value.get_ref<const std::string&>());
      return;
    case Type::array: {
      out += '[';
      bool first = true;
      for (const auto& item : value) {
        if (!first) out += ',';
        first = false;
        append_value(out, item);
      }
      out += ']';
      return;
    }
    case Type::object: {
      // Sorting pointers keeps this O(n log n); looking members up by name would not be.
      std::vector<std::pair<const std::string*, const nlohmann::ordered_json*>> members;
      members.reserve(value.size());
      for (auto it = value.begin(); it != value.end(); ++it) {
        // The pointers refer into value, which outlives this vector, so no name or subtree is
        // copied.
        members.emplace_back(&it.key(), &it.value());
      }
      // Names compare as unsigned bytes whatever the locale: "B" (0x42) comes before "a" (0x61),
      // and "a" before "ab".
      std::sort(members.begin(), members.end(),
                [](const auto& a, const auto& b) { return *a.first < *b.first; });
      out += '{';
      bool first = true;
      for (const auto& [name, item] : members) {
        if (!first) out += ',';
        first = false;
        append_string(out, *name);
        out += ':';
        append_value(out, *item);
      }
      out += '}';
      return;
    }
    case Type::number_float:
      // The parsed type decides, so 1.0 is refused although 1 is accepted.
      throw Error("canonical JSON: floating-point number " + value.dump() + " is not allowed");
    case Type::binary:
    case Type::discarded:
      break;
  }
  throw Error("canonical JSON: value of type " + std::string(value.type_name()) +
              " is not allowed");
}

}  // namespace

std::string canonical_json(const nlohmann::ordered_json& value) {
  std::string out;
  append_value(out, value);
  return out;
}

}  // namespace tuf
