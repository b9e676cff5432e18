// files/permissions.h: what users other than a file's owner may do with it.
#pragma once

#include <filesystem>

namespace files {

// What others than the owner and group may do with a file: on POSIX the "other" permission
// bits; on Windows what the allow entries of its access list grant Everyone, all users or
// every signed-in user (reading, writing; a missing access list grants everything; execute
// is not told apart there). All false when `known` is. Never throws.
struct OthersAccess {
  bool known = false;  // false: the file or its access list cannot be read
  bool read = false, write = false, execute = false;
};
OthersAccess others_access(const std::filesystem::path& file);

// Who may write `path` (a file or a directory), for files whose content the service runs
// with its own rights.
enum class Writers {
  owner_only,     // its owner alone may write it, and the owner is trusted
  others,         // others than the owner may write it
  foreign_owner,  // its owner is not trusted
  unknown,        // it, or its access list, cannot be read
};
// On POSIX: trusted owners are the service's effective user and root; others may write when
// a group or other write bit is set. On Windows: trusted owners are Administrators, SYSTEM
// and TrustedInstaller, and others may write when an allow entry that applies to the object
// itself grants a right to change it (write, append, delete, change its access list or
// owner) to anyone else (a missing access list grants everything). Never throws.
Writers writers(const std::filesystem::path& path);

}  // namespace files
