// deploy/release_archive.h: the release archive packed from a packaged install tree.
#pragma once

#include <filesystem>

namespace release {

// Packs every entry below `tree` into the gzip-compressed tar archive `archive`, entry
// names relative to `tree` (no wrapping directory), sorted, with fixed times, owner 0 and
// modes 0755 (directories and executables) or 0644, and no time stamp in the gzip header:
// the same tree always gives the same bytes. Symbolic links are stored as links. Before
// anything is written, every entry must pass the clients' entry rules (update/entry_name.h)
// as both POSIX and Windows read names: a symbolic link pointing outside the release, a
// name Windows reads as a drive or device, special files and the like are refused. Throws
// std::runtime_error naming the file or entry at fault.
void pack_release(const std::filesystem::path& tree, const std::filesystem::path& archive);

}  // namespace release
