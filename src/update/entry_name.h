// update/entry_name.h: which archive entries a release may hold, judged as the system that
// unpacks them reads their names. Shared by the unpack and by the release tool.
#pragma once

#include <array>
#include <string>
#include <string_view>

namespace update {

// How a system reads a relative path. POSIX: '/' separates, and every other byte belongs
// to a name. WINDOWS: '/' and '\' both separate, "C:" names a drive, "\\" starts a UNC or
// device path, trailing dots and spaces of a name are dropped, and CON, NUL, COM1 ... name
// devices in every directory.
enum class PathFlavour { POSIX, WINDOWS };

inline constexpr std::array<PathFlavour, 2> ALL_PATH_FLAVOURS = {PathFlavour::POSIX,
                                                                PathFlavour::WINDOWS};

// The flavour of the system this program runs on (entry_name_posix.cpp,
// entry_name_windows.cpp).
PathFlavour system_path_flavour();

// Why the relative path `name` (UTF-8, as stored in an archive) does not stay inside the
// directory it is unpacked into when `flavour` reads it, or "" when it does: the name is
// empty, rooted, drive-qualified, a UNC or device path, holds a ".." component, or (on
// Windows) names a data stream or a reserved device. Pure; any thread.
std::string path_refusal(std::string_view name, PathFlavour flavour);

// What an archive entry is, as far as the rules below care.
enum class EntryType { FILE, DIRECTORY, SYMLINK, HARDLINK, OTHER };

// Why an entry of `type` named `name` may not be unpacked by a system of `flavour`, or ""
// when it may. `link` is the target of a SYMLINK (relative to the link's directory) or of a
// HARDLINK (relative to the archive's top); it must obey the same rules as a name, so that
// no link reaches outside the release. Device files, FIFOs and sockets (OTHER) are refused.
// Pure; any thread.
std::string entry_refusal(EntryType type, std::string_view name, std::string_view link,
                          PathFlavour flavour);

}  // namespace update
