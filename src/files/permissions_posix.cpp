// files/permissions_posix.cpp: the permission bits and owner of a file.
#include "files/permissions.h"

#include <sys/stat.h>
#include <unistd.h>

namespace files {

OthersAccess others_access(const std::filesystem::path& file) {
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) return {};
  return {true, (st.st_mode & S_IROTH) != 0, (st.st_mode & S_IWOTH) != 0,
          (st.st_mode & S_IXOTH) != 0};
}

Writers writers(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return Writers::unknown;
  if (st.st_uid != 0 && st.st_uid != ::geteuid()) return Writers::foreign_owner;
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) return Writers::others;
  return Writers::owner_only;
}

}  // namespace files
