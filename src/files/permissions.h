// files/permissions.h: whether users other than the owner may read a file.
#pragma once

#include <filesystem>

namespace files {

enum class OthersMayRead { no, yes, unknown };

// Whether `file` is readable by others than its owner and group: on POSIX any of the "other"
// permission bits (read, write or execute: each one shows the file was not kept private); on
// Windows an allow entry of its access list that grants reading to Everyone, to all users or
// to every signed-in user (a missing access list grants everything). `unknown` when the file
// or its access list cannot be read. Never throws.
OthersMayRead others_may_read(const std::filesystem::path& file);

}  // namespace files
