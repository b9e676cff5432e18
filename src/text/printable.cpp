// text/printable.cpp: the table of code points that are escaped, and the escaping pass.
#include "text/printable.h"

#include "text/utf8.h"

#include <algorithm>
#include <iterator>

namespace text {
namespace {

struct Range {
  char32_t first, last;
};

// Unicode categories Cc, Cf, Cs, Co, Cn, Zl, Zp and Zs (but the blank).
constexpr Range NONPRINTABLE[] = {
#include "text/nonprintable_ranges.inc"
};

bool is_plain_ascii(unsigned char c) { return c >= 0x20 && c < 0x7F; }

}  // namespace

bool is_printable(char32_t cp) {
  auto it = std::upper_bound(std::begin(NONPRINTABLE), std::end(NONPRINTABLE), cp,
                             [](char32_t c, const Range& r) { return c < r.first; });
  return it == std::begin(NONPRINTABLE) || cp > std::prev(it)->last;
}

void append_escape(std::string& out, char32_t cp) {
  static constexpr char DIGITS[] = "0123456789abcdef";
  if (cp == '\n') return void(out += "\\n");
  if (cp == '\r') return void(out += "\\r");
  if (cp == '\t') return void(out += "\\t");
  int width = cp < 0x100 ? 2 : cp < 0x10000 ? 4 : 8;
  out += '\\';
  out += width == 2 ? 'x' : width == 4 ? 'u' : 'U';
  for (int shift = (width - 1) * 4; shift >= 0; shift -= 4) out += DIGITS[(cp >> shift) & 0xF];
}

void append_printable(std::string& out, std::string_view bytes, LineFeeds line_feeds) {
  for (std::size_t i = 0; i < bytes.size();) {
    // A run of printable ASCII, as most of the text is, goes in as one piece.
    std::size_t run = i;
    while (run < bytes.size() && is_plain_ascii(static_cast<unsigned char>(bytes[run]))) ++run;
    if (run > i) {
      out.append(bytes.substr(i, run - i));
      i = run;
      continue;
    }
    int length = utf8_sequence_length(bytes, i);
    if (length < 0) {
      // Ill-formed: the byte's value, then on with the next byte.
      append_escape(out, static_cast<unsigned char>(bytes[i]));
      ++i;
      continue;
    }
    char32_t cp = utf8_code_point(bytes, i, length);
    if ((cp == '\n' && line_feeds == LineFeeds::keep) || (cp >= 0x80 && is_printable(cp)))
      out.append(bytes.substr(i, static_cast<std::size_t>(length)));
    else
      append_escape(out, cp);
    i += static_cast<std::size_t>(length);
  }
}

std::string printable(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  append_printable(out, bytes);
  return out;
}

}  // namespace text
