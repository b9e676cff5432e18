// tests/update/archive_maker.h: gzip-compressed tar archives with any entries, hostile ones
// included, for the unpacking tests.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace update_test {

struct Entry {
  enum class Kind { FILE, DIR, SYMLINK, HARDLINK, CHAR_DEVICE, FIFO };
  std::string name;
  Kind kind = Kind::FILE;
  std::string content = "";  // FILE: the bytes; SYMLINK and HARDLINK: the target
  int mode = 0644;
};

// `size` bytes that gzip shrinks to little, with no run of zeros in them: a big entry of a
// small archive, which a file cut short and padded with zeros does not match.
std::string compressible(std::size_t size);

// Writes `entries` in order into `archive` (tar.gz). Throws std::runtime_error.
void make_archive(const std::filesystem::path& archive, const std::vector<Entry>& entries);

}  // namespace update_test
