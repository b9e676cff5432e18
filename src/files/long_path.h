// files/long_path.h: a path in the form the system's file functions take at any length.
#pragma once

#include <filesystem>

namespace files {

// On Windows an absolute path gets the "\\?\" prefix that lifts the 260-character limit of
// the older file functions (percent-encoded target names under %PROGRAMDATA% pass it); the
// path is cleaned first, as the prefix turns the system's own clean-up off. Relative paths,
// and every path on POSIX, are returned unchanged.
std::filesystem::path long_path(const std::filesystem::path& path);

}  // namespace files
