// files/temp_file.h: files made anew and removed: a temporary file that is removed unless
// kept, atomic replacement of a file, a new file under a fresh random name, and the removal
// of a path (temp_file.cpp, with temp_file_posix.cpp and temp_file_windows.cpp, one
// interface).
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

namespace files {

// A file that cannot be made, written, synced or moved. The message names the path and
// the system's reason.
class Error : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Whether a finished file is flushed to the disk. NO suits files that are checked before
// every use anyway (downloads verified by their hashes), where a sync only costs time.
enum class Sync { YES, NO };

// A new, empty file of a unique name "<prefix>XXXXXX" in `dir`, open for writing, readable
// by its owner only. Removed by the destructor unless kept. Move-only; one thread at a time.
class TempFile {
 public:
  TempFile(const std::filesystem::path& dir, const std::string& prefix);  // throws Error
  TempFile(TempFile&&) noexcept;
  TempFile& operator=(TempFile&&) noexcept;
  ~TempFile();

  // Appends `bytes`. Throws Error.
  void write(std::string_view bytes);
  // Flushes the bytes to the disk (unless `sync` is Sync::NO) and closes the file; `mode`
  // (POSIX permission bits) is set first. Throws Error. Nothing can be written after this.
  void finish(unsigned mode = 0600, Sync sync = Sync::YES);
  // Moves the finished file to `to`, replacing a file there atomically (across file
  // systems by way of a copy "<to>.partial" beside it), and keeps it: the destructor
  // removes nothing after this. Throws Error.
  void move_to(const std::filesystem::path& to);

  const std::filesystem::path& path() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> m_impl;
};

// Writes `bytes` to `path` so that a crash leaves either the old file or the new one: a
// temporary file beside it is written, synced and renamed over `path` (mode 0644), then
// the directory is synced. Throws Error naming the path; the temporary file is removed on
// failure.
void write_file_atomically(const std::filesystem::path& path, std::string_view bytes);

// 16 lower-case hexadecimal digits from the system's random source.
std::string random_name_part();

// Creates a new file in `dir` named `prefix`, random_part() and `suffix` (UTF-8 texts),
// writes `bytes` into it and closes it; returns its path (`dir` joined with the name). The
// file is created exclusively: when the name exists already (a file, a directory or a link,
// dangling ones too) that entry is left alone and a new name is drawn, up to 100 times. A
// file that cannot be written completely is removed again; a finished one stays. Throws
// Error naming the file or the directory and the system's reason.
std::filesystem::path create_new_file(
    const std::filesystem::path& dir, std::string_view prefix, std::string_view suffix,
    std::string_view bytes, const std::function<std::string()>& random_part = random_name_part);

// Removes `path`: a file, a link (not what it points to), or a directory with everything
// below it. A path that does not exist is no error. Throws std::filesystem::filesystem_error
// naming the path when something cannot be removed.
void remove_path(const std::filesystem::path& path);

namespace detail {
// Creates `path` exclusively and writes `bytes`; false when something exists under that
// name. Throws Error on any other failure. Defined in temp_file_posix.cpp and
// temp_file_windows.cpp.
bool create_exclusively(const std::filesystem::path& path, std::string_view bytes);
}  // namespace detail

}  // namespace files
