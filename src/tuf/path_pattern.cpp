// tuf/path_pattern.cpp: wildcard matching with one backtracking point, as the usual
// linear-time glob algorithm does.
#include "tuf/path_pattern.h"

#include <cctype>
#include <optional>

namespace tuf {
namespace {

struct ClassName {
  std::string_view name;
  int (*test)(int);
};

constexpr ClassName CLASSES[] = {
    {"alnum", std::isalnum}, {"alpha", std::isalpha}, {"blank", std::isblank},
    {"cntrl", std::iscntrl}, {"digit", std::isdigit}, {"graph", std::isgraph},
    {"lower", std::islower}, {"print", std::isprint}, {"punct", std::ispunct},
    {"space", std::isspace}, {"upper", std::isupper}, {"xdigit", std::isxdigit},
};

// Matches one byte against the bracket expression starting at pattern[pos] == '['. Returns
// the position after the closing bracket and whether the byte matched, or nullopt when the
// bracket is not closed (the "[" is then an ordinary byte).
std::optional<std::pair<std::size_t, bool>> match_bracket(std::string_view pattern,
                                                          std::size_t pos, unsigned char byte) {
  std::size_t i = pos + 1;
  bool negate = i < pattern.size() && (pattern[i] == '!' || pattern[i] == '^');
  if (negate) ++i;
  bool matched = false;
  bool first = true;
  while (i < pattern.size()) {
    char c = pattern[i];
    if (c == ']' && !first) return std::pair{i + 1, matched != negate};
    first = false;
    if (c == '[' && i + 1 < pattern.size() && pattern[i + 1] == ':') {
      std::size_t end = pattern.find(":]", i + 2);
      if (end != std::string_view::npos) {
        std::string_view name = pattern.substr(i + 2, end - i - 2);
        for (const auto& cls : CLASSES)
          if (cls.name == name && cls.test(byte)) matched = true;
        i = end + 2;
        continue;
      }
    }
    auto low = static_cast<unsigned char>(c);
    if (i + 2 < pattern.size() && pattern[i + 1] == '-' && pattern[i + 2] != ']') {
      auto high = static_cast<unsigned char>(pattern[i + 2]);
      if (low <= byte && byte <= high) matched = true;
      i += 3;
    } else {
      if (low == byte) matched = true;
      i += 1;
    }
  }
  return std::nullopt;
}

// Matches the pattern element at `p` against text[t]; returns the next pattern position,
// or nullopt when the byte does not match.
std::optional<std::size_t> match_one(std::string_view pattern, std::size_t p, unsigned char byte) {
  if (pattern[p] == '?') return p + 1;
  if (pattern[p] == '[') {
    if (auto bracket = match_bracket(pattern, p, byte))
      return bracket->second ? std::optional(bracket->first) : std::nullopt;
  }
  return static_cast<unsigned char>(pattern[p]) == byte ? std::optional(p + 1) : std::nullopt;
}

}  // namespace

bool pattern_matches(std::string_view pattern, std::string_view text) {
  std::size_t p = 0, t = 0;
  // Where the last "*" was, and the text position it is currently taken to end at.
  std::optional<std::size_t> star_p, star_t;
  while (t < text.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      star_p = ++p;
      star_t = t;
      continue;
    }
    if (p < pattern.size()) {
      if (auto next = match_one(pattern, p, static_cast<unsigned char>(text[t]))) {
        p = *next;
        ++t;
        continue;
      }
    }
    if (!star_p) return false;
    p = *star_p;
    t = ++*star_t;
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

}  // namespace tuf
