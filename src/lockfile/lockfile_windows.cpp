// lockfile/lockfile_windows.cpp: the lock as LockFileEx on a handle that is not inherited.
#include "lockfile/lockfile.h"

#include <windows.h>

#include <fstream>
#include <string>

namespace lockfile {
namespace {

std::string last_error() { return "Fehler " + std::to_string(::GetLastError()); }

}  // namespace

struct Lock::Impl {
  HANDLE handle = INVALID_HANDLE_VALUE;
  ~Impl() {
    if (handle != INVALID_HANDLE_VALUE) ::CloseHandle(handle);  // releases the lock
  }
};

Lock::Lock(std::unique_ptr<Impl> impl) : m_impl(std::move(impl)) {}
Lock::Lock(Lock&&) noexcept = default;
Lock& Lock::operator=(Lock&&) noexcept = default;
Lock::~Lock() = default;

std::optional<Lock> Lock::try_acquire(const std::filesystem::path& file) {
  auto impl = std::make_unique<Impl>();
  // Other processes may read the holder's id while the lock is held.
  impl->handle = ::CreateFileW(file.c_str(), GENERIC_READ | GENERIC_WRITE,
                               FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_ALWAYS,
                               FILE_ATTRIBUTE_NORMAL, nullptr);
  if (impl->handle == INVALID_HANDLE_VALUE)
    throw Error("Sperrdatei " + file.string() + " kann nicht geöffnet werden: " + last_error());
  // The locked byte lies far beyond the end of the file, so that others can still read the
  // holder's id.
  OVERLAPPED beyond{};
  beyond.OffsetHigh = 1;
  if (!::LockFileEx(impl->handle, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0,
                    &beyond)) {
    if (::GetLastError() == ERROR_LOCK_VIOLATION) return std::nullopt;
    throw Error("Sperrdatei " + file.string() + " kann nicht gesperrt werden: " + last_error());
  }
  std::string pid = std::to_string(::GetCurrentProcessId()) + "\r\n";
  DWORD written = 0;
  if (::SetFilePointer(impl->handle, 0, nullptr, FILE_BEGIN) == INVALID_SET_FILE_POINTER ||
      !::SetEndOfFile(impl->handle) ||
      !::WriteFile(impl->handle, pid.data(), static_cast<DWORD>(pid.size()), &written, nullptr))
    throw Error("Sperrdatei " + file.string() + " kann nicht beschrieben werden: " + last_error());
  return Lock(std::move(impl));
}

std::string Lock::holder(const std::filesystem::path& file) {
  std::ifstream in(file);
  std::string pid;
  if (!(in >> pid) || pid.find_first_not_of("0123456789") != std::string::npos) return {};
  return pid;
}

}  // namespace lockfile
