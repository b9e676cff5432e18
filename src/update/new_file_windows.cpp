// update/new_file_windows.cpp: exclusive creation with CreateFileW(CREATE_NEW).
#include "update/new_file.h"

#include "update/error.h"

#include <windows.h>

namespace update::detail {

namespace {

// Owns a file handle; closes it once.
class Handle {
 public:
  explicit Handle(HANDLE handle) : m_handle(handle) {}
  // A copy would close the same handle a second time, so the class has one owner.
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() { close(); }
  HANDLE get() const { return m_handle; }
  // Forgets the handle whatever CloseHandle reports, so the destructor does nothing after an
  // explicit call. A handle that never opened counts as closed.
  bool close() {
    if (m_handle == INVALID_HANDLE_VALUE) return true;
    const bool closed = CloseHandle(m_handle) != 0;
    m_handle = INVALID_HANDLE_VALUE;
    return closed;
  }

 private:
  HANDLE m_handle;
};

[[noreturn]] void fail(const std::filesystem::path& path, std::string_view doing, DWORD error) {
  throw Error("cannot " + std::string(doing) + " " + path.string() + ": Windows error " +
              std::to_string(error));
}

bool write_all(HANDLE handle, std::string_view bytes) {
  while (!bytes.empty()) {
    // WriteFile takes a DWORD count, so the size is capped at 1 MiB before the cast: 2.5 MiB goes
    // out as 1, 1 and 0.5 MiB.
    const DWORD chunk = bytes.size() > 1u << 20 ? 1u << 20 : static_cast<DWORD>(bytes.size());
    DWORD written = 0;
    // A write of zero bytes counts as a failure, since the loop would otherwise never end.
    if (!WriteFile(handle, bytes.data(), chunk, &written, nullptr) || written == 0) return false;
    bytes.remove_prefix(written);
  }
  return true;
}

}  // namespace

bool create_exclusively(const std::filesystem::path& path, std::string_view bytes) {
  // CREATE_NEW fails on any existing entry, so nothing placed under the name is ever opened.
  Handle file(CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                          FILE_ATTRIBUTE_NORMAL, nullptr));
  if (file.get() == INVALID_HANDLE_VALUE) {
    const DWORD error = GetLastError();
    if (error == ERROR_FILE_EXISTS || error == ERROR_ALREADY_EXISTS) return false;
    fail(path, "create", error);
  }
  const bool written = write_all(file.get(), bytes);
  // Saved before the close can overwrite it; it is used only when the write failed.
  const DWORD write_error = GetLastError();
  // The file was opened without sharing, so DeleteFileW below needs the handle closed first.
  const bool closed = file.close();
  const DWORD close_error = GetLastError();
  if (written && closed) return true;
  DeleteFileW(path.c_str());
  fail(path, "write", written ? close_error : write_error);
}

}  // namespace update::detail
