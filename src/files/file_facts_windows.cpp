// files/file_facts_windows.cpp: the size and last write time of a file; Windows keeps no
// status change time that a backup program records.
#include "files/file_facts.h"

#include "files/long_path.h"

#include <windows.h>

namespace files {

std::optional<FileFacts> file_facts(const std::filesystem::path& path) {
  WIN32_FILE_ATTRIBUTE_DATA data{};
  if (!::GetFileAttributesExW(long_path(path).c_str(), GetFileExInfoStandard, &data))
    return std::nullopt;
  if (data.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT))
    return std::nullopt;
  const auto wide = [](DWORD high, DWORD low) {
    return (static_cast<std::uint64_t>(high) << 32) | low;
  };
  // 100-ns steps since 1601; 11,644,473,600 s lie between 1601 and 1970.
  const auto ticks = static_cast<std::int64_t>(
      wide(data.ftLastWriteTime.dwHighDateTime, data.ftLastWriteTime.dwLowDateTime));
  const std::int64_t mtime_ns = (ticks - 116'444'736'000'000'000LL) * 100;
  return FileFacts{wide(data.nFileSizeHigh, data.nFileSizeLow), mtime_ns, std::nullopt};
}

}  // namespace files
