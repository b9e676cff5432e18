// text/words.h: white space, and a text split into words by the rule of each platform (the
// paths of FILES_TO_BACKUP).
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace text {

// White space as the service reads it around and between words: blank, \t \n \v \f \r and
// the separators 0x1C to 0x1F.
inline bool is_white_space(char c) {
  auto u = static_cast<unsigned char>(c);
  return u == ' ' || (u >= '\t' && u <= '\r') || (u >= 0x1C && u <= 0x1F);
}

class SplitError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// POSIX shell word splitting without any expansion: blanks, tabs, carriage returns and line
// feeds separate words; single quotes keep everything literally; inside double quotes a
// backslash escapes only a backslash or a double quote; outside quotes a backslash makes the
// next character ordinary. Quotes and escaping backslashes are removed ('' is an empty word).
// Throws SplitError for a quote that is not closed or a trailing escaping backslash.
std::vector<std::string> split_posix(std::string_view text);

// Splitting at every run of white space (is_white_space); quotes and backslashes are
// ordinary characters.
std::vector<std::string> split_windows(std::string_view text);

}  // namespace text
