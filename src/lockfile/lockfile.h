// lockfile/lockfile.h: an advisory lock on a file that only one process can hold at a time.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

namespace lockfile {

class Error : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// An exclusive lock held on a file for the lifetime of this object. The system releases it
// when the holder ends in any way (also when killed), so a lock is never left behind. The
// handle is not inherited by child processes. Move-only; not shared between threads.
class Lock {
 public:
  // Creates `file` if absent, locks it and writes this process's id into it. Returns nullopt
  // when another process holds the lock. Throws lockfile::Error naming the file when it
  // cannot be opened or locked for another reason.
  static std::optional<Lock> try_acquire(const std::filesystem::path& file);

  // The process id written into `file` by its current or last holder; empty when the file
  // holds none. Never throws.
  static std::string holder(const std::filesystem::path& file);

  Lock(Lock&&) noexcept;
  Lock& operator=(Lock&&) noexcept;
  ~Lock();

 private:
  struct Impl;  // lockfile_posix.cpp / lockfile_windows.cpp
  explicit Lock(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> m_impl;
};

}  // namespace lockfile
