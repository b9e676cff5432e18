// logging/log_file.h: the log file that follows its path: once the file has been moved away
// or removed (log rotation), the next write creates it anew under the path.
#pragma once

#include <filesystem>
#include <memory>
#include <string_view>

namespace logging {

// An open log file, written at its end. Created if absent, readable by owner and group only
// (0640 on POSIX). Before every write it checks that the path still names the open file
// (device and inode on POSIX, volume and file id on Windows); when the file has been renamed
// or removed, it closes it and opens the path anew, so the write already reaches the new
// file. Move-only; not thread-safe (the log's sink holds its lock around every call).
class LogFile {
 public:
  // Throws std::runtime_error naming the file when it cannot be opened.
  explicit LogFile(std::filesystem::path path);
  LogFile(LogFile&&) noexcept;
  LogFile& operator=(LogFile&&) noexcept;
  ~LogFile();

  // Appends `text` whole, after reopening the path if it no longer names the open file.
  // Throws std::runtime_error naming the file when it cannot be reopened or written; the
  // next call tries again.
  void write(std::string_view text);

  const std::filesystem::path& path() const;

 private:
  struct Impl;  // log_file_posix.cpp / log_file_windows.cpp
  std::unique_ptr<Impl> m_impl;
};

}  // namespace logging
