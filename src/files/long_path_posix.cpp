// files/long_path_posix.cpp: POSIX systems take paths of any length as they are.
#include "files/long_path.h"

namespace files {

std::filesystem::path long_path(const std::filesystem::path& path) { return path; }

}  // namespace files
