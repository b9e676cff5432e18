// update/installer.cpp: the path-removal operation.
#include "update/installer.h"

namespace update {

void remove_path(const std::filesystem::path& path) {
  // remove_all never follows a link: a link to a directory goes, the directory stays.
  std::filesystem::remove_all(path);
}

}  // namespace update
