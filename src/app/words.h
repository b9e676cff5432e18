// app/words.h: FILES_TO_BACKUP split into the paths handed to restic, for each platform.
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace app {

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

// Splitting at every run of white space; quotes and backslashes are ordinary characters.
std::vector<std::string> split_windows(std::string_view text);

}  // namespace app
