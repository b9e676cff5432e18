// text/notation.cpp: the mapping notation's strings, numbers and containers.
#include "text/notation.h"

#include "text/printable.h"
#include "text/utf8.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <iterator>

namespace text {
namespace {

// Walks a JSON value recursively and appends its text to a single string, so nested containers
// share one buffer. to_notation starts the walk with an empty string. Keys and string values go
// through append_quoted, floating-point numbers through append_float. append_quoted copies simple
// text itself and hands the rest to append_printable, one sequence at a time. The functions only
// append, so what the string already holds stays in front.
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
    // Read as unsigned, because a value above the signed range would change: 18446744073709551615
    // would come out as -1.
    case Type::number_unsigned: out += std::to_string(value.get<std::uint64_t>()); break;
    case Type::number_float: append_float(out, value.get<double>()); break;
    // Null ends here, and so do the library's binary and discarded types.
    default: out += "None"; break;
  }
}

}  // namespace

void append_quoted(std::string& out, std::string_view text) {
  // One pass classifies the text: most of restic's strings need no escape and no choice.
  enum : unsigned char { PLAIN = 0, SINGLE = 1, DOUBLE = 2, SPECIAL = 4 };
  // The classes are separate bits, so OR-ing them over the text records which kinds occur. Bytes
  // from 0x80 up count as SPECIAL because they must be decoded before it is known whether they are
  // printable.
  static constexpr auto CLASSES = [] {
    std::array<unsigned char, 256> table{};
    for (int c = 0; c < 256; ++c)
      table[c] = c < 0x20 || c >= 0x7F || c == '\\' ? SPECIAL : c == '\'' ? SINGLE : c == '"' ? DOUBLE : PLAIN;
    return table;
  }();
  unsigned seen = 0;
  // The cast matters where char is signed: a byte from 0x80 up would otherwise be a negative
  // index.
  for (char c : text) seen |= CLASSES[static_cast<unsigned char>(c)];
  char quote = (seen & SINGLE) && !(seen & DOUBLE) ? '"' : '\'';
  out += quote;
  // The quote that was not chosen needs no escape: it's becomes "it's" right here. Text holding
  // both kinds keeps single quotes and goes on to the loop below, which escapes the single ones.
  if (!(seen & SPECIAL) && !(seen & (quote == '\'' ? SINGLE : DOUBLE))) {
    out.append(text);
    out += quote;
    return;
  }
  for (std::size_t i = 0; i < text.size();) {
    // A run of printable ASCII that needs no escape goes in as one piece.
    std::size_t run = i;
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
    // Characters past ASCII that are printable stand as they are; the rest, and any byte
    // that is not well-formed UTF-8, is shown as text::append_printable shows it.
    int length = utf8_sequence_length(text, i);
    // An ill-formed sequence advances by one byte only, even when its bad prefix is longer, so
    // each byte gets its own escape: E2 82 followed by A gives \xe2\x82A.
    std::size_t end = i + static_cast<std::size_t>(length > 0 ? length : 1);
    append_printable(out, text.substr(i, end - i));
    i = end;
  }
  out += quote;
}

void append_float(std::string& out, double value) {
  // NaN and the infinities must leave first, since their text has no exponent for the parsing
  // below to find.
  if (std::isnan(value)) {
    out += "nan";
    return;
  }
  if (std::isinf(value)) {
    out += value < 0 ? "-inf" : "inf";
    return;
  }
  char buffer[64];
  // Without a precision argument to_chars writes the fewest digits that read back as the same
  // double. Scientific form is at most 24 characters for a double, so the buffer suffices.
  auto result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
  std::string_view text(buffer, static_cast<std::size_t>(result.ptr - buffer));
  auto e_pos = text.find('e');
  int exponent = std::stoi(std::string(text.substr(e_pos + 1)));
  std::string_view mantissa = text.substr(0, e_pos);
  std::string sign;
  // Taking the sign from the text rather than by comparing with zero keeps negative zero, which
  // comes out as -0.0.
  if (mantissa.front() == '-') {
    sign = "-";
    mantissa.remove_prefix(1);
  }
  std::string digits;
  for (char c : mantissa)
    if (c != '.') digits += c;
  out += sign;
  // Exponents -4 to 15 are written without an exponent. 0.00025 arrives as digits 25 and exponent
  // -4, so three zeros go between the point and the digits.
  if (exponent >= -4 && exponent < 16) {
    if (exponent < 0) {
      out += "0.";
      out.append(static_cast<std::size_t>(-exponent - 1), '0');
      out += digits;
    } else {
      auto int_len = static_cast<std::size_t>(exponent) + 1;
      // Zeros fill up the whole part when there are fewer digits than places: 1200 arrives as 12
      // with exponent 3 and becomes 1200.0. 12.5 has 125 with exponent 1 and needs no filling.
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
  // The exponent has at least two digits, as in 1e-05.
  if (magnitude < 10) out += '0';
  out += std::to_string(magnitude);
}

std::string to_notation(const nlohmann::ordered_json& value) {
  std::string out;
  append_value(out, value);
  return out;
}

}  // namespace text
