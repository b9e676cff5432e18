// update/update_lock.h: one update check at a time, across threads and processes.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>

namespace update {

// An exclusive advisory lock on a file (created when missing), held for the object's
// lifetime. Two holders exclude each other whether they are threads of one process or two
// processes; the lock goes with the process that holds it, however it ends. Move-only.
class UpdateLock {
 public:
  // The lock, or nullopt at once when another holder has it. Throws update::Error naming
  // the file when it cannot be opened or locked for another reason.
  static std::optional<UpdateLock> try_acquire(const std::filesystem::path& file);

  UpdateLock(UpdateLock&&) noexcept;
  UpdateLock& operator=(UpdateLock&&) noexcept;
  ~UpdateLock();

 private:
  struct Impl;  // update_lock_posix.cpp / update_lock_windows.cpp
  explicit UpdateLock(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> m_impl;
};

}  // namespace update
