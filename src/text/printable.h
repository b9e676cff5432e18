// text/printable.h: the one way text that the service did not write itself (a server's
// metadata, a child's error output, a failure's message) is shown on a line of the log or of
// standard output: every character that a terminal, a log viewer or a reader of the file
// could take for something else is written as a backslash escape.
#pragma once

#include <string>
#include <string_view>

namespace text {

// Whether code point `cp` is shown as it is: false for the Unicode categories Cc, Cf, Cs,
// Co, Cn, Zl, Zp and Zs except the blank (control and format characters, line and
// paragraph separators, unassigned code points, and spaces other than U+0020).
bool is_printable(char32_t cp);

// Appends the escape of code point `cp`: \n, \r or \t for those three, else \xhh below
// U+0100, \uhhhh below U+10000, \Uhhhhhhhh above.
void append_escape(std::string& out, char32_t cp);

// What happens to line feeds in append_printable.
enum class LineFeeds { escape, keep };

// Appends `bytes` with every character that is not printable escaped as append_escape()
// writes it (line feeds kept when `line_feeds` is keep), and each byte that is not part of
// well-formed UTF-8 as \xhh. Everything else, backslashes included, stays as it is, so the
// result is well-formed UTF-8 of printable characters (and line feeds, when kept).
void append_printable(std::string& out, std::string_view bytes,
                      LineFeeds line_feeds = LineFeeds::escape);

// `bytes` as append_printable() shows them, on one line.
std::string printable(std::string_view bytes);

}  // namespace text
