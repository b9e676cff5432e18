// tuf/files.h: the few file operations the client needs to keep its cache consistent,
// each done the way the system makes it safe (files_posix.cpp / files_windows.cpp).
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

namespace tuf::files {

// A new file under a fresh name in `dir`, created exclusively, removed again unless
// released. Move-only; one thread uses it.
class TempFile {
 public:
  // Creates `dir`/`prefix`XXXXXX. Throws tuf::Error naming `dir`.
  TempFile(const std::filesystem::path& dir, const std::string& prefix);
  TempFile(TempFile&&) noexcept;
  TempFile& operator=(TempFile&&) noexcept;
  // Closes the file and removes it unless released.
  ~TempFile();

  // Appends `bytes`. Throws tuf::Error naming the file.
  void write(std::string_view bytes);
  // Flushes the contents to the disk and closes the file. Throws tuf::Error.
  void finish();
  const std::filesystem::path& path() const;
  // Called once the file has been moved away: nothing is left to remove.
  void release();

 private:
  struct Impl;
  std::unique_ptr<Impl> m_impl;
};

// Puts `from` in the place of `to` in one step (an existing `to` is replaced), written
// through to the disk. Returns false when the two lie on different volumes, where no such
// step exists; throws tuf::Error naming `to` for every other failure.
bool replace(const std::filesystem::path& from, const std::filesystem::path& to);

// Makes a rename in `dir` durable where the system needs that asked for (POSIX); failures
// are ignored, as the rename itself has happened.
void sync_directory(const std::filesystem::path& dir);

// The path in the form the system's file functions take at any length: on Windows an
// absolute path gets the "\\?\" prefix that lifts the 260-character limit of old APIs
// (percent-encoded target names under %PROGRAMDATA% exceed it); unchanged on POSIX.
std::filesystem::path long_path(const std::filesystem::path& path);

}  // namespace tuf::files
