// text/notation.h: the mapping notation in which records and options are shown on standard
// output and in the log: {'message_type': 'summary', 'files_new': 3}.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace text {

// `value` in mapping notation: objects in member order, strings quoted and escaped, whole
// numbers with all digits, other numbers in shortest round-trip form (12.0, 1e-05), and
// True, False, None.
std::string to_notation(const nlohmann::ordered_json& value);

// Appends `text` as a quoted string: single quotes, or double quotes when the
// text holds a single quote and no double quote; backslash escapes for the quote, the
// backslash, \n \r \t and every other non-printable character (\xhh, \uhhhh, \Uhhhhhhhh),
// as text::append_printable shows them.
void append_quoted(std::string& out, std::string_view text);

// Appends `value` in the shortest form that reads back as the same double, always with a
// point or an exponent: 12.0, 0.25, 1e-05, 1.5e+16, inf, nan.
void append_float(std::string& out, double value);

}  // namespace text
