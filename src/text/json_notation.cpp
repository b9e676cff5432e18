// text/json_notation.cpp: recursive descent over the text, notation appended on the way.
#include "text/json_notation.h"

#include "text/notation.h"
#include "text/utf8.h"

#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace text {

struct JsonNotation::Reader {
  std::string_view s;
  std::size_t i = 0;
  std::string& out;
  std::string& type;
  JsonNotation& self;
  Result result;
  std::size_t key_count = 0;

  bool at_end() const { return i >= s.size(); }
  char peek() const { return s[i]; }

  void skip_space() {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\r')) ++i;
  }

  bool literal(std::string_view word, const char* shown) {
    if (s.substr(i, word.size()) != word) return false;
    i += word.size();
    out += shown;
    return true;
  }

  static int hex(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }

  bool read_hex4(unsigned& value) {
    if (i + 4 > s.size()) return false;
    value = 0;
    for (int k = 0; k < 4; ++k) {
      int h = hex(s[i + static_cast<std::size_t>(k)]);
      if (h < 0) return false;
      value = value << 4 | static_cast<unsigned>(h);
    }
    i += 4;
    return true;
  }

  // An escape after the backslash at s[i-1], decoded into `to`.
  bool escape(std::string& to) {
    if (at_end()) return false;
    char c = s[i++];
    switch (c) {
      case '"': to += '"'; return true;
      case '\\': to += '\\'; return true;
      case '/': to += '/'; return true;
      case 'b': to += '\b'; return true;
      case 'f': to += '\f'; return true;
      case 'n': to += '\n'; return true;
      case 'r': to += '\r'; return true;
      case 't': to += '\t'; return true;
      case 'u': break;
      default: return false;
    }
    unsigned unit;
    if (!read_hex4(unit)) return false;
    char32_t cp = unit;
    if (unit >= 0xD800 && unit <= 0xDBFF) {  // a high surrogate needs its low half
      unsigned low;
      if (s.substr(i, 2) != "\\u") return false;
      i += 2;
      if (!read_hex4(low) || low < 0xDC00 || low > 0xDFFF) return false;
      cp = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
    } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
      return false;
    }
    append_utf8(to, cp);
    return true;
  }

  // A string after its opening quote; `text` views it decoded (in the input when it holds
  // no escape, else in the scratch buffer).
  bool string(std::string_view& text) {
    std::size_t start = i;
    while (i < s.size()) {
      unsigned char c = static_cast<unsigned char>(s[i]);
      if (c == '"') {
        text = s.substr(start, i - start);
        ++i;
        return true;
      }
      if (c == '\\') break;
      if (c < 0x20) return false;
      ++i;
    }
    if (at_end()) return false;
    std::string& scratch = self.m_scratch;
    scratch.assign(s.substr(start, i - start));
    while (i < s.size()) {
      unsigned char c = static_cast<unsigned char>(s[i]);
      if (c == '"') {
        ++i;
        text = scratch;
        return true;
      }
      if (c < 0x20) return false;
      ++i;
      if (c != '\\') {
        scratch += static_cast<char>(c);
      } else if (!escape(scratch)) {
        return false;
      }
    }
    return false;
  }

  bool digits() {
    std::size_t start = i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
    return i > start;
  }

  // The number at s[i]: its literal, and whether it has neither fraction nor exponent.
  bool scan_number(std::string_view& literal, bool& whole) {
    std::size_t start = i;
    if (s[i] == '-') ++i;
    if (at_end()) return false;
    if (s[i] == '0') {
      ++i;
    } else if (!digits()) {
      return false;
    }
    whole = true;
    if (i < s.size() && s[i] == '.') {
      ++i;
      whole = false;
      if (!digits()) return false;
    }
    if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
      ++i;
      whole = false;
      if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
      if (!digits()) return false;
    }
    literal = s.substr(start, i - start);
    return true;
  }

  // A number literal's double: past the range it is infinite, below it zero or denormal.
  static double to_double(std::string_view literal) {
    double value = 0;
    auto parsed = std::from_chars(literal.data(), literal.data() + literal.size(), value);
    if (parsed.ec == std::errc::result_out_of_range)
      value = std::strtod(std::string(literal).c_str(), nullptr);
    return value;
  }

  bool number() {
    std::string_view literal;
    bool whole = false;
    if (!scan_number(literal, whole)) return false;
    if (whole) {
      out += literal == "-0" ? std::string_view("0") : literal;  // all the digits, however many
      return true;
    }
    append_float(out, to_double(literal));
    return true;
  }

  // The document of the value at s[i], read by the same rules as the notation: a repeated
  // key keeps its first place with its last value, a number past the double range is
  // infinite, a whole number past 64 bits becomes a double.
  bool build(Json& into, int depth) {
    if (at_end()) return false;
    switch (peek()) {
      case '{': return build_object(into, depth + 1);
      case '[': return build_array(into, depth + 1);
      case '"': {
        ++i;
        std::string_view text;
        if (!string(text)) return false;
        into = std::string(text);
        return true;
      }
      case 't': return word("true", into, true);
      case 'f': return word("false", into, false);
      case 'n': return word("null", into, nullptr);
      default: break;
    }
    std::string_view literal;
    bool whole = false;
    if (!(peek() == '-' || (peek() >= '0' && peek() <= '9')) || !scan_number(literal, whole))
      return false;
    into = whole_number(literal, whole);
    return true;
  }

  template <typename Value>
  bool word(std::string_view text, Json& into, Value value) {
    if (s.substr(i, text.size()) != text) return false;
    i += text.size();
    into = value;
    return true;
  }

  static Json whole_number(std::string_view literal, bool whole) {
    const char* first = literal.data();
    const char* last = first + literal.size();
    if (whole && literal.front() == '-') {
      std::int64_t value = 0;
      if (std::from_chars(first, last, value).ec == std::errc()) return value;
    } else if (whole) {
      std::uint64_t value = 0;
      if (std::from_chars(first, last, value).ec == std::errc()) return value;
    }
    return to_double(literal);
  }

  bool build_array(Json& into, int depth) {
    if (depth > MAX_JSON_DEPTH) return false;
    ++i;
    into = Json::array();
    skip_space();
    if (!at_end() && peek() == ']') {
      ++i;
      return true;
    }
    for (;;) {
      skip_space();
      Json item;
      if (!build(item, depth)) return false;
      into.push_back(std::move(item));
      skip_space();
      if (at_end()) return false;
      char c = s[i++];
      if (c == ']') return true;
      if (c != ',') return false;
    }
  }

  bool build_object(Json& into, int depth) {
    if (depth > MAX_JSON_DEPTH) return false;
    ++i;
    into = Json::object();
    skip_space();
    if (!at_end() && peek() == '}') {
      ++i;
      return true;
    }
    for (;;) {
      skip_space();
      if (at_end() || peek() != '"') return false;
      ++i;
      std::string_view key_text;
      if (!string(key_text)) return false;
      std::string key(key_text);
      skip_space();
      if (at_end() || s[i++] != ':') return false;
      skip_space();
      Json item;
      if (!build(item, depth)) return false;
      into[key] = std::move(item);  // a repeated key: first place, last value
      skip_space();
      if (at_end()) return false;
      char c = s[i++];
      if (c == '}') return true;
      if (c != ',') return false;
    }
  }

  bool value(int depth) {
    if (at_end()) return false;
    switch (peek()) {
      case '{': return object(depth + 1);
      case '[': return array(depth + 1);
      case '"': {
        ++i;
        std::string_view text;
        if (!string(text)) return false;
        append_quoted(out, text);
        return true;
      }
      case 't': return literal("true", "True");
      case 'f': return literal("false", "False");
      case 'n': return literal("null", "None");
      default:
        if (peek() == '-' || (peek() >= '0' && peek() <= '9')) return number();
        return false;
    }
  }

  bool array(int depth) {
    if (depth > MAX_JSON_DEPTH) return false;
    ++i;
    out += '[';
    skip_space();
    if (!at_end() && peek() == ']') {
      ++i;
      out += ']';
      return true;
    }
    for (bool first = true;; first = false) {
      if (!first) out += ", ";
      skip_space();
      if (!value(depth)) return false;
      skip_space();
      if (at_end()) return false;
      char c = s[i++];
      if (c == ']') break;
      if (c != ',') return false;
    }
    out += ']';
    return true;
  }

  // Keys view the input; a key with escapes (decoded in the scratch buffer) is kept aside.
  void remember_key(std::string_view key, std::size_t first_key) {
    auto& keys = self.m_keys;
    for (std::size_t k = first_key; k < key_count; ++k)
      if (keys[k].size() == key.size() && keys[k] == key) result.repeated_key = true;
    if (key.data() == self.m_scratch.data()) key = self.m_escaped_keys.emplace_back(key);
    if (key_count == keys.size()) keys.emplace_back();
    keys[key_count++] = key;
  }

  bool object(int depth) {
    if (depth > MAX_JSON_DEPTH) return false;
    ++i;
    out += '{';
    skip_space();
    if (!at_end() && peek() == '}') {
      ++i;
      out += '}';
      return true;
    }
    std::size_t first_key = key_count;
    for (bool first = true;; first = false) {
      if (!first) out += ", ";
      skip_space();
      if (at_end() || peek() != '"') return false;
      ++i;
      std::string_view key;
      if (!string(key)) return false;
      remember_key(key, first_key);
      bool is_type = depth == 1 && key == "message_type";
      append_quoted(out, key);
      out += ": ";
      skip_space();
      if (at_end() || s[i++] != ':') return false;
      skip_space();
      if (is_type && !at_end() && peek() == '"') {
        ++i;
        std::string_view text;
        if (!string(text)) return false;
        type.assign(text);  // the echo shows this text without its quotes
        append_quoted(out, text);
        result.has_type = result.type_is_text = true;
      } else {
        std::size_t value_start = out.size();
        if (!value(depth)) return false;
        if (is_type) {
          result.has_type = true;
          type.assign(out, value_start);
        }
      }
      skip_space();
      if (at_end()) return false;
      char c = s[i++];
      if (c == '}') break;
      if (c != ',') return false;
    }
    key_count = first_key;
    out += '}';
    return true;
  }

};

std::optional<JsonNotation::Json> JsonNotation::document(std::string_view text) {
  std::string notation, type;
  Reader reader{text, 0, notation, type, *this, {}, 0};
  Json doc;
  reader.skip_space();
  if (!reader.build(doc, 0)) return std::nullopt;
  reader.skip_space();
  if (!reader.at_end()) return std::nullopt;
  return doc;
}

JsonNotation::Result JsonNotation::convert(std::string_view text, std::string& out,
                                           std::string& type) {
  out.clear();
  m_escaped_keys.clear();
  Reader reader{text, 0, out, type, *this, {}, 0};
  reader.skip_space();
  bool top_object = !reader.at_end() && reader.peek() == '{';
  bool ok = reader.value(0);
  reader.skip_space();
  reader.result.valid = ok && reader.at_end();
  reader.result.top_is_object = top_object;
  return reader.result;
}

}  // namespace text
