// logging/log_file.h: the log file that follows its path: once the file has been moved away
// or removed (log rotation), the next write creates it anew under the path.
#pragma once

#include <filesystem>
#include <memory>
#include <string_view>

namespace logging {

// A log file, written at its end. Created if absent, readable by owner and group only (0640
// on POSIX). On POSIX it stays open, and before every write the path's device and inode are
// compared with the open file's; when the file has been renamed or removed, it is closed and
// the path opened anew, so the write already reaches the new file. On Windows it is opened
// for each write and closed after it, which follows the path as well. Move-only; not
// thread-safe (the log's sink holds its lock around every call).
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

 private:
  struct Impl;  // log_file_posix.cpp / log_file_windows.cpp
  std::unique_ptr<Impl> m_impl;
};

}  // namespace logging
