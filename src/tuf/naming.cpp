// tuf/naming.cpp: percent-encoding of role names and target paths.
#include "tuf/naming.h"

namespace tuf {

// Builds names and URL parts by escaping bytes outside a small plain set, so "a/b" becomes
// "a%2Fb"; bytes are read as unsigned, which keeps the table index within 0 to 15.
std::string percent_encode(std::string_view text) {
  static constexpr char DIGITS[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                      (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.' || c == '~';
    if (unreserved) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += DIGITS[c >> 4];
      out += DIGITS[c & 0xf];
    }
  }
  return out;
}

std::string metadata_file_name(const std::string& role) { return percent_encode(role) + ".json"; }

std::string encode_target_path(const std::string& path) {
  std::string out;
  std::size_t start = 0;
  while (true) {
    std::size_t slash = path.find('/', start);
    // At the last segment `slash` is npos and substr cuts the oversized count to what remains.
    // Empty segments survive: "a b//c" gives "a%20b//c".
    out += percent_encode(std::string_view(path).substr(start, slash - start));
    if (slash == std::string::npos) return out;
    out += '/';
    start = slash + 1;
  }
}

}  // namespace tuf
