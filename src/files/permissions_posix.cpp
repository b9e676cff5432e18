// files/permissions_posix.cpp: the "other" permission bits of a file.
#include "files/permissions.h"

#include <sys/stat.h>

namespace files {

OthersMayRead others_may_read(const std::filesystem::path& file) {
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) return OthersMayRead::unknown;
  return (st.st_mode & S_IRWXO) != 0 ? OthersMayRead::yes : OthersMayRead::no;
}

}  // namespace files
