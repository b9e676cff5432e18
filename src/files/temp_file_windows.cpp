// files/temp_file_windows.cpp: temporary and new files by CreateFileW(CREATE_NEW),
// replacement by MoveFileExW, which (unlike rename) replaces an existing file.
#include "files/temp_file.h"

#include "files/handle_windows.h"
#include "files/long_path.h"

#include <random>

namespace files {
namespace {

std::string error_text(DWORD code) {
  wchar_t* buffer = nullptr;
  DWORD n = ::FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                 FORMAT_MESSAGE_IGNORE_INSERTS,
                             nullptr, code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  std::string text = n ? std::filesystem::path(std::wstring(buffer, n)).string() : "";
  if (buffer) ::LocalFree(buffer);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == '.'))
    text.pop_back();
  return text.empty() ? "error " + std::to_string(code) : text;
}

[[noreturn]] void fail(const std::filesystem::path& path, const char* step) {
  DWORD code = ::GetLastError();
  throw Error(path.string() + ": " + step + ": " + error_text(code));
}

// Writes all of `bytes`; false with the system's error set when it refuses.
bool write_all(HANDLE handle, std::string_view bytes) {
  while (!bytes.empty()) {
    const DWORD chunk = bytes.size() > 1u << 20 ? 1u << 20 : static_cast<DWORD>(bytes.size());
    DWORD written = 0;
    if (!::WriteFile(handle, bytes.data(), chunk, &written, nullptr) || written == 0) return false;
    bytes.remove_prefix(written);
  }
  return true;
}

std::string random_suffix() {
  static constexpr char LETTERS[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  std::random_device device;
  std::uniform_int_distribution<int> pick(0, sizeof LETTERS - 2);
  std::string suffix;
  for (int i = 0; i < 6; ++i) suffix += LETTERS[pick(device)];
  return suffix;
}

// One step on one volume, on the disk when it returns. False when `from` and `to` lie on
// different volumes.
bool replace(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (::MoveFileExW(long_path(from).c_str(), long_path(to).c_str(),
                    MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
    return true;
  if (::GetLastError() == ERROR_NOT_SAME_DEVICE) return false;
  fail(to, "cannot replace");
}

}  // namespace

struct TempFile::Impl {
  Handle file;
  std::filesystem::path path;  // empty once kept
};

TempFile::TempFile(const std::filesystem::path& dir, const std::string& prefix)
    : m_impl(std::make_unique<Impl>()) {
  // Created exclusively (CREATE_NEW), never by opening a file that is there already.
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::filesystem::path name = dir / (prefix + random_suffix());
    m_impl->file = Handle(::CreateFileW(long_path(name).c_str(), GENERIC_WRITE, 0, nullptr,
                                        CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (m_impl->file) {
      m_impl->path = name;
      return;
    }
    if (::GetLastError() != ERROR_FILE_EXISTS) break;
  }
  fail(dir, "cannot create a temporary file");
}

TempFile::TempFile(TempFile&&) noexcept = default;
TempFile& TempFile::operator=(TempFile&&) noexcept = default;

TempFile::~TempFile() {
  if (!m_impl) return;
  m_impl->file.reset();
  if (!m_impl->path.empty()) ::DeleteFileW(long_path(m_impl->path).c_str());
}

void TempFile::write(std::string_view bytes) {
  if (!write_all(m_impl->file.get(), bytes)) fail(m_impl->path, "write");
}

void TempFile::finish(unsigned /*mode: POSIX permission bits; the directory's ACL applies*/,
                      Sync sync) {
  if (sync == Sync::YES && !::FlushFileBuffers(m_impl->file.get())) fail(m_impl->path, "flush");
  if (!::CloseHandle(m_impl->file.release())) fail(m_impl->path, "close");
}

void TempFile::move_to(const std::filesystem::path& to) {
  if (replace(m_impl->path, to)) {
    m_impl->path.clear();
    return;
  }
  // Across volumes: a copy beside `to` first, so the final name appears in one step.
  std::filesystem::path staging = to;
  staging += ".partial";
  if (!::CopyFileW(long_path(m_impl->path).c_str(), long_path(staging).c_str(), FALSE))
    fail(to, "cannot copy the file into place");
  try {
    if (!replace(staging, to)) fail(to, "cannot move the copy into place");
  } catch (...) {
    ::DeleteFileW(long_path(staging).c_str());
    throw;
  }
  ::DeleteFileW(long_path(m_impl->path).c_str());
  m_impl->path.clear();
}

const std::filesystem::path& TempFile::path() const { return m_impl->path; }

void write_file_atomically(const std::filesystem::path& path, std::string_view bytes) {
  // A short name of its own: the file's name plus a suffix would pass the 255 characters a
  // name may have for the longest names (percent-encoded role names).
  TempFile temp(path.parent_path(), ".tmp-");
  temp.write(bytes);
  temp.finish(0644);
  // MOVEFILE_WRITE_THROUGH has made the rename durable; NTFS has no directory sync.
  temp.move_to(path);
}

namespace detail {

bool create_exclusively(const std::filesystem::path& path, std::string_view bytes) {
  const auto refuse = [&](std::string_view doing, DWORD error) {
    throw Error("cannot " + std::string(doing) + " " + path.string() + ": Windows error " +
                std::to_string(error));
  };
  // CREATE_NEW fails on any existing entry, so nothing placed under the name is ever opened.
  Handle file(::CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                            FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file) {
    const DWORD error = ::GetLastError();
    if (error == ERROR_FILE_EXISTS || error == ERROR_ALREADY_EXISTS) return false;
    refuse("create", error);
  }
  const bool written = write_all(file.get(), bytes);
  const DWORD write_error = ::GetLastError();
  const bool closed = ::CloseHandle(file.release()) != 0;
  const DWORD close_error = ::GetLastError();
  if (written && closed) return true;
  ::DeleteFileW(path.c_str());
  refuse("write", written ? close_error : write_error);
  return false;
}

}  // namespace detail
}  // namespace files
