// tuf/path_pattern.h: shell-style wildcard patterns of delegated roles' "paths", matched the
// same way on every system.
#pragma once

#include <string_view>

namespace tuf {

// True when `text` matches `pattern` as the POSIX shell matches one file name, byte by byte:
// "*" matches any run of bytes (the empty one too), "?" any one byte, "[...]" one byte of a
// set ("[!...]" or "[^...]" one byte outside it; ranges "a-z" by byte value; classes such
// as "[:digit:]"; a "]" right after the opening bracket is a member). A "[" without its
// closing bracket, and a backslash, are ordinary bytes. No byte is special otherwise: a
// leading "." or a "/" is matched by wildcards (callers match path segments one by one).
bool pattern_matches(std::string_view pattern, std::string_view text);

}  // namespace tuf
