// text/utf8.cpp: the byte ranges of well-formed UTF-8 sequences, and the one decoder and
// encoder built on them.
#include "text/utf8.h"

#include <cstdint>
#include <cstring>

namespace text {

// The lead byte fixes how many bytes follow and narrows the range of the second one; later bytes
// need only be continuation bytes. The sign of the result tells the cases apart and it is never 0,
// so callers can step by its magnitude: E2 82 41 gives -2, as the third byte fails.
int utf8_sequence_length(std::string_view text, std::size_t i) {
  auto at = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  unsigned char b = at(i);
  if (b < 0x80) return 1;
  int need;
  unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  // C0 and C1 are left out because they could only start overlong forms of ASCII.
  if (b >= 0xC2 && b <= 0xDF) need = 1;
  else if (b >= 0xE0 && b <= 0xEF) {
    need = 2;
    if (b == 0xE0) lo = 0xA0;  // no overlong forms
    if (b == 0xED) hi = 0x9F;  // no surrogates
  } else if (b >= 0xF0 && b <= 0xF4) {
    need = 3;
    if (b == 0xF0) lo = 0x90;
    if (b == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
  } else {
    return -1;
  }
  for (int k = 1; k <= need; ++k) {
    std::size_t pos = i + static_cast<std::size_t>(k);
    // A text that ends inside a sequence counts as ill-formed too: a final F0 9F gives -2.
    if (pos >= text.size()) return -k;
    unsigned char c = at(pos);
    bool ok = k == 1 ? (c >= lo && c <= hi) : (c >= 0x80 && c <= 0xBF);
    if (!ok) return -k;
  }
  return need + 1;
}

char32_t utf8_code_point(std::string_view text, std::size_t i, int length) {
  auto b = static_cast<unsigned char>(text[i]);
  if (length == 1) return b;
  // The shift leaves the payload bits of the lead byte: 0x1F, 0x0F or 0x07 for lengths 2, 3 and 4.
  // E2 82 AC then grows from 0x2 over 0x82 to 0x20AC.
  char32_t cp = b & (0x7F >> length);
  for (int k = 1; k < length; ++k)
    cp = (cp << 6) | (static_cast<unsigned char>(text[i + static_cast<std::size_t>(k)]) & 0x3F);
  return cp;
}

bool is_valid_utf8(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    int length = utf8_sequence_length(text, i);
    if (length < 0) return false;
    i += static_cast<std::size_t>(length);
  }
  return true;
}

// The result may point into `bytes` or `buffer`, so both must outlive it and stay unchanged.
std::string_view to_valid_utf8(std::string_view bytes, std::string& buffer) {
  std::size_t i = 0;
  // Eight bytes at a time while they are all ASCII, as restic's lines mostly are.
  for (std::uint64_t word; i + 8 <= bytes.size(); i += 8) {
    std::memcpy(&word, bytes.data() + i, 8);
    // The mask tests the top bit of each byte, whatever the byte order; `i` stays at the block's
    // start for the bytewise loop.
    if (word & 0x8080808080808080ULL) break;
  }
  while (i < bytes.size() && static_cast<unsigned char>(bytes[i]) < 0x80) ++i;
  int len = 0;
  while (i < bytes.size() && (len = utf8_sequence_length(bytes, i)) > 0) i += static_cast<std::size_t>(len);
  if (i == bytes.size()) return bytes;
  buffer.assign(bytes.substr(0, i));
  while (i < bytes.size()) {
    len = utf8_sequence_length(bytes, i);
    if (len > 0) {
      buffer.append(bytes.substr(i, static_cast<std::size_t>(len)));
      i += static_cast<std::size_t>(len);
    } else {
      // The byte that broke the sequence is not skipped but read afresh: E2 82 41 becomes U+FFFD
      // and A.
      buffer.append("\xEF\xBF\xBD");
      i += static_cast<std::size_t>(-len == 1 ? 1 : -len);
    }
  }
  return buffer;
}

void append_utf8(std::string& out, char32_t code_point) {
  char32_t cp = code_point;
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | cp >> 6);
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | cp >> 12);
    out += static_cast<char>(0x80 | (cp >> 6 & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | cp >> 18);
    out += static_cast<char>(0x80 | (cp >> 12 & 0x3F));
    out += static_cast<char>(0x80 | (cp >> 6 & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

std::size_t utf8_cut(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return text.size();
  // Reading `text[end]` is in range, as the text is longer than `limit`. With 61 E2 82 AC and
  // limit 3, `end` backs up to 1.
  std::size_t end = limit;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return end;
}

}  // namespace text
