// update/update_lock_windows.cpp: the update lock as LockFileEx() on an open handle.
#include "update/update_lock.h"

#include "update/error.h"

#include <windows.h>

namespace update {

// Each CreateFileW gives a handle of its own, so two opens exclude each other within one
// process too.
struct UpdateLock::Impl {
  HANDLE handle = INVALID_HANDLE_VALUE;
  ~Impl() {
    if (handle != INVALID_HANDLE_VALUE) CloseHandle(handle);
  }
};

std::optional<UpdateLock> UpdateLock::try_acquire(const std::filesystem::path& file) {
  auto impl = std::make_unique<Impl>();
  impl->handle = CreateFileW(file.c_str(), GENERIC_READ | GENERIC_WRITE,
                             FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_ALWAYS,
                             FILE_ATTRIBUTE_NORMAL, nullptr);
  if (impl->handle == INVALID_HANDLE_VALUE)
    throw Error(file.string() + ": cannot open the update lock (error " +
                std::to_string(GetLastError()) + ")");
  OVERLAPPED whole{};
  if (!LockFileEx(impl->handle, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0,
                  &whole)) {
    if (GetLastError() == ERROR_LOCK_VIOLATION) return std::nullopt;
    throw Error(file.string() + ": cannot take the update lock (error " +
                std::to_string(GetLastError()) + ")");
  }
  return UpdateLock(std::move(impl));
}

UpdateLock::UpdateLock(std::unique_ptr<Impl> impl) : m_impl(std::move(impl)) {}
UpdateLock::UpdateLock(UpdateLock&&) noexcept = default;
UpdateLock& UpdateLock::operator=(UpdateLock&&) noexcept = default;
UpdateLock::~UpdateLock() = default;

}  // namespace update
