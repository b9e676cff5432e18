// app/notation.cpp: the mapping notation's strings, numbers and containers.
#include "app/notation.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <iterator>

namespace app {
namespace {

// Both ends belong to the range. is_printable searches the table by halves, so its ranges must be
// in ascending order and must not overlap.
struct Range {
  char32_t first, last;
};

// Unicode categories Cc, Cf, Cs, Co, Cn, Zl, Zp and Zs (but the blank).
constexpr Range NONPRINTABLE[] = {
#include "app/nonprintable_ranges.inc"
};

// Decodes one code point of valid UTF-8 at `text[i]`, advancing `i`.
char32_t decode(std::string_view text, std::size_t& i) {
  auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  unsigned char b = byte(i);
  if (b < 0x80) return ++i, b;
  int extra = b >= 0xF0 ? 3 : b >= 0xE0 ? 2 : 1;
  // The mask keeps the payload bits of the lead byte: 0x1F, 0x0F or 0x07 for one, two or three
  // further bytes. For "ü" (C3 BC) that is 0xC3 & 0x1F = 3, then (3 << 6) | 0x3C = 0xFC.
  char32_t cp = b & (0x3F >> extra);
  for (int k = 1; k <= extra && i + k < text.size(); ++k) cp = (cp << 6) | (byte(i + k) & 0x3F);
  i += static_cast<std::size_t>(extra) + 1;
  return cp;
}

void append_hex_escape(std::string& out, char32_t cp) {
  static constexpr char DIGITS[] = "0123456789abcdef";
  int width = cp < 0x100 ? 2 : cp < 0x10000 ? 4 : 8;
  out += '\\';
  out += width == 2 ? 'x' : width == 4 ? 'u' : 'U';
  for (int shift = (width - 1) * 4; shift >= 0; shift -= 4) out += DIGITS[(cp >> shift) & 0xF];
}

// Calls itself for members and elements, so the stack depth follows the nesting of the document.
// {"a": [true, null, 1.0]} becomes {'a': [True, None, 1.0]}.
void append_value(std::string& out, const nlohmann::ordered_json& value) {
  using Type = nlohmann::ordered_json::value_t;
  switch (value.type()) {
    case Type::object: {
      out += '{';
      bool first = true;
      for (const auto& [key, member] : value.items()) {
        if (!first) out += ", ";
        first = false;
        append_quoted(out, key);
        out += ": ";
        append_value(out, member);
      }
      out += '}';
      break;
    }
    case Type::array: {
      out += '[';
      bool first = true;
      for (const auto& element : value) {
        if (!first) out += ", ";
        first = false;
        append_value(out, element);
      }
      out += ']';
      break;
    }
    case Type::string: append_quoted(out, value.get_ref<const std::string&>()); break;
    case Type::boolean: out += value.get<bool>() ? "True" : "False"; break;
    case Type::number_integer: out += std::to_string(value.get<std::int64_t>()); break;
    // Kept apart from the signed case: a number above the int64 maximum would come out negative
    // there.
    case Type::number_unsigned: out += std::to_string(value.get<std::uint64_t>()); break;
    case Type::number_float: append_float(out, value.get<double>()); break;
    default: out += "None"; break;
  }
}

}  // namespace

bool is_printable(char32_t cp) {
  // Finds the first range that starts after `cp`; only the range before it can hold `cp`. At the
  // table's start there is none before it, so `cp` is printable.
  auto it = std::upper_bound(std::begin(NONPRINTABLE), std::end(NONPRINTABLE), cp,
                             [](char32_t c, const Range& r) { return c < r.first; });
  return it == std::begin(NONPRINTABLE) || cp > std::prev(it)->last;
}

void append_quoted(std::string& out, std::string_view text) {
  // One pass classifies the text: most of restic's strings need no escape and no choice.
  enum : unsigned char { PLAIN = 0, SINGLE = 1, DOUBLE = 2, SPECIAL = 4 };
  static constexpr auto CLASSES = [] {
    std::array<unsigned char, 256> table{};
    for (int c = 0; c < 256; ++c)
      table[c] = c < 0x20 || c >= 0x7F || c == '\\' ? SPECIAL : c == '\'' ? SINGLE : c == '"' ? DOUBLE : PLAIN;
    return table;
  }();
  unsigned seen = 0;
  for (char c : text) seen |= CLASSES[static_cast<unsigned char>(c)];
  // Double quotes are used only when the text has a single quote and no double quote: it's becomes
  // "it's". With both kinds present, single quotes enclose the text and the inner ones are
  // escaped.
  char quote = (seen & SINGLE) && !(seen & DOUBLE) ? '"' : '\'';
  out += quote;
  // The second test fails only when both kinds of quote occur, the one case where the chosen quote
  // also stands inside the text.
  if (!(seen & SPECIAL) && !(seen & (quote == '\'' ? SINGLE : DOUBLE))) {
    out.append(text);
    out += quote;
    return;
  }
  for (std::size_t i = 0; i < text.size();) {
    // A run of printable ASCII that needs no escape goes in as one piece.
    std::size_t run = i;
    // The quote not chosen stays in the run, as it needs no backslash. Bytes from 0x7F up are
    // SPECIAL, so a run never cuts into a multi-byte character.
    while (run < text.size() && CLASSES[static_cast<unsigned char>(text[run])] != SPECIAL &&
           text[run] != quote)
      ++run;
    if (run > i) {
      out.append(text.substr(i, run - i));
      i = run;
      continue;
    }
    auto c = static_cast<unsigned char>(text[i]);
    if (c == '\\' || c == static_cast<unsigned char>(quote)) {
      out += '\\';
      out += static_cast<char>(c);
      ++i;
      continue;
    }
    // Remembered because decode moves `i` on: a printable character beyond ASCII is copied as its
    // original bytes from here.
    std::size_t start = i;
    char32_t cp = decode(text, i);
    if (cp == '\n') out += "\\n";
    else if (cp == '\r') out += "\\r";
    else if (cp == '\t') out += "\\t";
    else if (cp >= 0x80 && is_printable(cp)) out.append(text.substr(start, i - start));
    else append_hex_escape(out, cp);
  }
  out += quote;
}

void append_float(std::string& out, double value) {
  // NaN and infinity are handled first because their text has no exponent for the parsing below.
  if (std::isnan(value)) {
    out += "nan";
    return;
  }
  if (std::isinf(value)) {
    out += value < 0 ? "-inf" : "inf";
    return;
  }
  char buffer[64];
  // Without a precision, to_chars gives the fewest digits that read back as the same double; the
  // code below only moves the point. 1500.0 arrives as "1.5e+03", that is digits "15" and exponent
  // 3.
  auto result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
  std::string_view text(buffer, static_cast<std::size_t>(result.ptr - buffer));
  auto e_pos = text.find('e');
  int exponent = std::stoi(std::string(text.substr(e_pos + 1)));
  std::string_view mantissa = text.substr(0, e_pos);
  std::string sign;
  if (mantissa.front() == '-') {
    sign = "-";
    mantissa.remove_prefix(1);
  }
  std::string digits;
  for (char c : mantissa)
    if (c != '.') digits += c;
  out += sign;
  // Exponents from -4 to 15 are written out, others keep the exponent form: 0.0001 stays as it is,
  // 0.00001 becomes 1e-05 and 1e16 becomes 1e+16.
  if (exponent >= -4 && exponent < 16) {
    if (exponent < 0) {
      out += "0.";
      out.append(static_cast<std::size_t>(-exponent - 1), '0');
      out += digits;
    } else {
      auto int_len = static_cast<std::size_t>(exponent) + 1;
      // Zeros fill the digits up to the point: "15" with exponent 3 becomes "1500". The ".0" added
      // when nothing follows the point keeps a float distinct from an integer.
      if (digits.size() < int_len) digits.append(int_len - digits.size(), '0');
      out.append(digits, 0, int_len);
      out += '.';
      out += digits.size() > int_len ? digits.substr(int_len) : "0";
    }
    return;
  }
  out += digits[0];
  if (digits.size() > 1) {
    out += '.';
    out.append(digits, 1);
  }
  out += exponent < 0 ? "e-" : "e+";
  int magnitude = std::abs(exponent);
  // The exponent has at least two digits: 1e-05, but 1e+100.
  if (magnitude < 10) out += '0';
  out += std::to_string(magnitude);
}

std::string to_notation(const nlohmann::ordered_json& value) {
  std::string out;
  append_value(out, value);
  return out;
}

}  // namespace app
