// files/file_facts.h: what a backup program records of a regular file, read from the live
// file system (file_facts_posix.cpp, file_facts_windows.cpp), to tell whether the file is as
// a backup found it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>

namespace files {

struct FileFacts {
  std::uint64_t size = 0;
  std::int64_t mtime_ns = 0;             // last modification, nanoseconds since 1970 (UTC)
  std::optional<std::int64_t> ctime_ns;  // last status change (POSIX only)
  bool operator==(const FileFacts&) const = default;
};

// The facts of `path` when it is a regular file (a link is not followed); nullopt for
// anything else, a path that does not exist or cannot be read. Never throws.
std::optional<FileFacts> file_facts(const std::filesystem::path& path);

}  // namespace files
