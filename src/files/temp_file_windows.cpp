// files/temp_file_windows.cpp: temporary files by CreateFileW (CREATE_NEW under a random
// name), replacement by MoveFileExW.
#include "files/temp_file.h"

#include <windows.h>

#include <algorithm>
#include <random>
#include <system_error>

namespace files {
namespace {

[[noreturn]] void fail(const std::filesystem::path& path, const char* step, DWORD error) {
  throw Error(path.string() + ": " + step + ": " +
              std::system_category().message(static_cast<int>(error)));
}

std::string random_suffix() {
  static const char DIGITS[] = "0123456789abcdefghijklmnopqrstuvwxyz";
  std::random_device random;
  std::string suffix;
  for (int i = 0; i < 6; ++i) suffix += DIGITS[random() % (sizeof DIGITS - 1)];
  return suffix;
}

}  // namespace

struct TempFile::Impl {
  HANDLE handle = INVALID_HANDLE_VALUE;
  std::filesystem::path path;  // empty once kept

  void close() {
    if (handle != INVALID_HANDLE_VALUE) ::CloseHandle(handle);
    handle = INVALID_HANDLE_VALUE;
  }
};

TempFile::TempFile(const std::filesystem::path& dir, const std::string& prefix)
    : m_impl(std::make_unique<Impl>()) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::filesystem::path name = dir / (prefix + random_suffix());
    HANDLE handle = ::CreateFileW(name.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                  FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle != INVALID_HANDLE_VALUE) {
      m_impl->handle = handle;
      m_impl->path = name;
      return;
    }
    if (::GetLastError() != ERROR_FILE_EXISTS) break;
  }
  fail(dir, "cannot create a temporary file", ::GetLastError());
}

TempFile::TempFile(TempFile&&) noexcept = default;
TempFile& TempFile::operator=(TempFile&&) noexcept = default;

TempFile::~TempFile() {
  if (!m_impl) return;
  m_impl->close();
  if (!m_impl->path.empty()) ::DeleteFileW(m_impl->path.c_str());
}

void TempFile::write(std::string_view bytes) {
  while (!bytes.empty()) {
    DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1u << 30));
    DWORD written = 0;
    if (!::WriteFile(m_impl->handle, bytes.data(), chunk, &written, nullptr))
      fail(m_impl->path, "write", ::GetLastError());
    bytes.remove_prefix(written);
  }
}

void TempFile::finish(unsigned /*mode: Windows files inherit their directory's ACL*/) {
  if (!::FlushFileBuffers(m_impl->handle)) fail(m_impl->path, "flush", ::GetLastError());
  m_impl->close();
}

void TempFile::move_to(const std::filesystem::path& to) {
  // Across volumes MoveFileEx copies; with write-through it returns once the data is there.
  if (!::MoveFileExW(m_impl->path.c_str(), to.c_str(),
                     MOVEFILE_REPLACE_EXISTING | MOVEFILE_COPY_ALLOWED | MOVEFILE_WRITE_THROUGH))
    fail(to, "move", ::GetLastError());
  m_impl->path.clear();
}

const std::filesystem::path& TempFile::path() const { return m_impl->path; }

void write_file_atomically(const std::filesystem::path& path, std::string_view bytes) {
  TempFile temp(path.parent_path(), path.filename().string() + ".tmp-");
  temp.write(bytes);
  temp.finish(0644);
  temp.move_to(path);
}

}  // namespace files
