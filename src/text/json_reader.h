// text/json_reader.h: one strict JSON reader (RFC 8259), templated on what it makes of the
// values it reads, so that every output made from one text follows the same rules.
#pragma once

#include "text/utf8.h"

#include <cstddef>
#include <string>
#include <string_view>

namespace text {

// The deepest nesting of arrays and objects that the service reads in JSON text; deeper text
// is refused, so that nothing is shown or copied recursively deeper than this.
inline constexpr int MAX_JSON_DEPTH = 512;

// Reads one JSON value and hands each part of it to an Output as it reads. Output has a type
// Frame (the state of one open container; the top level has one too) and these members:
//   Frame begin_object(Frame& parent);   void end_object(Frame& frame);
//   Frame begin_array(Frame& parent);    void end_array(Frame& frame);
//   void separator(Frame& frame);        between two members or items of a container
//   void key(Frame& frame, std::string_view key, bool lasting, int depth);
//   void end_member(Frame& frame);       after each member's value
//   void string(Frame& parent, std::string_view text);
//   void number(Frame& parent, std::string_view literal, bool whole);
//   void boolean(Frame& parent, bool value);   void null(Frame& parent);
// `depth` is 1 for the members of the top-level object. A decoded string views the text read
// when it holds no escape (then a key is `lasting`), else a buffer that the next string
// overwrites. A read that fails leaves the output part-way; only a successful one counts.
// Not thread-safe; the scratch buffer is the caller's, kept from one read to the next.
template <typename Output>
class JsonReader {
 public:
  using Frame = typename Output::Frame;

  JsonReader(std::string_view text, Output& output, std::string& scratch)
      : s(text), m_out(output), m_scratch(scratch) {}

  // Whether the whole text is exactly one JSON value, with white space around it at most,
  // nested no deeper than MAX_JSON_DEPTH. Hands the value to the output under `top`.
  bool read(Frame& top) {
    skip_space();
    if (!value(top, 0)) return false;
    skip_space();
    return at_end();
  }

 private:
  std::string_view s;
  std::size_t i = 0;
  Output& m_out;
  std::string& m_scratch;

  bool at_end() const { return i >= s.size(); }

  void skip_space() {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\r')) ++i;
  }

  bool word(std::string_view text) {
    if (s.substr(i, text.size()) != text) return false;
    i += text.size();
    return true;
  }

  bool value(Frame& parent, int depth) {
    if (at_end()) return false;
    switch (s[i]) {
      case '{': return object(parent, depth + 1);
      case '[': return array(parent, depth + 1);
      case '"': {
        ++i;
        std::string_view text;
        if (!string(text)) return false;
        m_out.string(parent, text);
        return true;
      }
      case 't': return word("true") && (m_out.boolean(parent, true), true);
      case 'f': return word("false") && (m_out.boolean(parent, false), true);
      case 'n': return word("null") && (m_out.null(parent), true);
      default: break;
    }
    std::string_view literal;
    bool whole = false;
    if (!(s[i] == '-' || (s[i] >= '0' && s[i] <= '9')) || !number(literal, whole)) return false;
    m_out.number(parent, literal, whole);
    return true;
  }

  bool array(Frame& parent, int depth) {
    if (depth > MAX_JSON_DEPTH) return false;
    ++i;
    Frame frame = m_out.begin_array(parent);
    skip_space();
    if (!at_end() && s[i] == ']') {
      ++i;
      m_out.end_array(frame);
      return true;
    }
    for (bool first = true;; first = false) {
      if (!first) m_out.separator(frame);
      skip_space();
      if (!value(frame, depth)) return false;
      skip_space();
      if (at_end()) return false;
      char c = s[i++];
      if (c == ']') break;
      if (c != ',') return false;
    }
    m_out.end_array(frame);
    return true;
  }

  bool object(Frame& parent, int depth) {
    if (depth > MAX_JSON_DEPTH) return false;
    ++i;
    Frame frame = m_out.begin_object(parent);
    skip_space();
    if (!at_end() && s[i] == '}') {
      ++i;
      m_out.end_object(frame);
      return true;
    }
    for (bool first = true;; first = false) {
      if (!first) m_out.separator(frame);
      skip_space();
      if (at_end() || s[i] != '"') return false;
      ++i;
      std::string_view key;
      if (!string(key)) return false;
      m_out.key(frame, key, key.data() != m_scratch.data(), depth);
      skip_space();
      if (at_end() || s[i++] != ':') return false;
      skip_space();
      if (!value(frame, depth)) return false;
      m_out.end_member(frame);
      skip_space();
      if (at_end()) return false;
      char c = s[i++];
      if (c == '}') break;
      if (c != ',') return false;
    }
    m_out.end_object(frame);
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
    m_scratch.assign(s.substr(start, i - start));
    while (i < s.size()) {
      unsigned char c = static_cast<unsigned char>(s[i]);
      if (c == '"') {
        ++i;
        text = m_scratch;
        return true;
      }
      if (c < 0x20) return false;
      ++i;
      if (c != '\\') {
        m_scratch += static_cast<char>(c);
      } else if (!escape(m_scratch)) {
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
  bool number(std::string_view& literal, bool& whole) {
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
};

}  // namespace text
