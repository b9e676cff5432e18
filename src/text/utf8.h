// text/utf8.h: well-formed UTF-8 (RFC 3629: no overlong forms, no surrogates, nothing above
// U+10FFFF).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace text {

// Length of the well-formed UTF-8 sequence at `text[i]` (1 to 4), or, when it is ill-formed,
// minus the number of bytes its maximal ill-formed prefix covers (at least one). `i` must be
// inside `text`.
int utf8_sequence_length(std::string_view text, std::size_t i);

// The code point of the well-formed sequence of `length` bytes at `text[i]`.
char32_t utf8_code_point(std::string_view text, std::size_t i, int length);

// Whether all of `text` is well-formed UTF-8.
bool is_valid_utf8(std::string_view text);

// `bytes` as valid UTF-8: each ill-formed sequence (its maximal prefix, or one byte) becomes
// U+FFFD. Returns `bytes` itself when it is valid, else a view of `buffer`.
std::string_view to_valid_utf8(std::string_view bytes, std::string& buffer);

// Appends the UTF-8 sequence of `code_point`, which must be a scalar value (at most U+10FFFF,
// not a surrogate).
void append_utf8(std::string& out, char32_t code_point);

// The largest length of at most `limit` bytes at which `text` can be cut without splitting a
// UTF-8 sequence (the cut falls before a byte that continues one); `text.size()` when it is
// not longer than `limit`.
std::size_t utf8_cut(std::string_view text, std::size_t limit);

}  // namespace text
