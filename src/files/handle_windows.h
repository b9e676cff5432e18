// files/handle_windows.h: the owner of a Windows handle, shared by the Windows files of
// every facility (beside fd.h, the POSIX descriptor owner). Include only from *_windows.cpp.
#pragma once

#include <windows.h>

#include <utility>

namespace files {

// Owns one handle (a file, pipe, process, event or job); closes it when destroyed. Holds
// nothing for null and for INVALID_HANDLE_VALUE. Move-only.
class Handle {
 public:
  Handle() = default;
  explicit Handle(HANDLE h) : m_h(h == INVALID_HANDLE_VALUE ? nullptr : h) {}
  Handle(Handle&& other) noexcept : m_h(std::exchange(other.m_h, nullptr)) {}
  Handle& operator=(Handle&& other) noexcept {
    if (this != &other) {
      reset();
      m_h = std::exchange(other.m_h, nullptr);
    }
    return *this;
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() { reset(); }

  HANDLE get() const { return m_h; }
  explicit operator bool() const { return m_h != nullptr; }
  HANDLE release() { return std::exchange(m_h, nullptr); }
  void reset() {
    if (m_h) ::CloseHandle(m_h);
    m_h = nullptr;
  }

 private:
  HANDLE m_h = nullptr;
};

}  // namespace files
