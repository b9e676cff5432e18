// tuf/files_windows.cpp: temporary files by CreateFileW(CREATE_NEW), replacement by
// MoveFileExW with write-through, long paths by the "\\?\" prefix.
#include "tuf/files.h"

#include "tuf/error.h"

#include <windows.h>

#include <random>
#include <utility>

namespace tuf::files {
namespace {

// Creates, writes and moves temporary files through Win32 calls, reporting failures as Error with
// the system's message text. A file goes through write(), finish(), replace() and release() in
// that order; without release() the destructor deletes it. File names pass through long_path()
// just before each system call, so stored paths and messages keep their ordinary form.
std::string error_text(DWORD code) {
  char buffer[512];
  DWORD n = ::FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                             code, 0, buffer, sizeof buffer, nullptr);
  std::string text(buffer, n);
  // System messages end in a full stop and a line break: "Access is denied.\r\n" becomes "Access
  // is denied", which fits inside a longer message.
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == '.'))
    text.pop_back();
  // FormatMessageA returns 0 when it has no text for the code, which leaves the string empty and
  // the bare number as the message.
  return text.empty() ? "error " + std::to_string(code) : text;
}

// Reads the thread's last error, so no call that could change it may come between the failed step
// and this one.
[[noreturn]] void fail(const std::filesystem::path& path, const char* step) {
  throw Error(path.string() + ": " + step + ": " + error_text(::GetLastError()));
}

std::string random_suffix() {
  static constexpr char LETTERS[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  std::random_device device;
  // The bounds are inclusive and sizeof counts the closing NUL: 36 characters give a size of 37
  // and a last index of 35.
  std::uniform_int_distribution<int> pick(0, sizeof LETTERS - 2);
  std::string suffix;
  for (int i = 0; i < 8; ++i) suffix += LETTERS[pick(device)];
  return suffix;
}

}  // namespace

std::filesystem::path long_path(const std::filesystem::path& path) {
  const std::wstring& text = path.native();
  // Relative paths cannot take the prefix. Paths starting with two backslashes, network shares and
  // already prefixed ones alike, stay as they are, so a second pass changes nothing.
  if (!path.is_absolute() || text.rfind(L"\\\\", 0) == 0) return path;
  // The prefix turns off the API's own path clean-up, so the path must be clean already.
  std::wstring clean = path.lexically_normal().make_preferred().native();
  // For example, C:/data/../x/a becomes \\?\C:\x\a.
  return std::filesystem::path(L"\\\\?\\" + clean);
}

struct TempFile::Impl {
  // CreateFileW reports failure with this value, not with null.
  HANDLE handle = INVALID_HANDLE_VALUE;
  std::filesystem::path path;
};

TempFile::TempFile(const std::filesystem::path& dir, const std::string& prefix)
    : m_impl(std::make_unique<Impl>()) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::filesystem::path name = dir / (prefix + random_suffix());
    // CREATE_NEW fails if the name exists, so no existing file is overwritten. Share mode 0 keeps
    // others from opening the file until the handle is closed, which is why finish() must come
    // before replace().
    m_impl->handle = ::CreateFileW(long_path(name).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                   FILE_ATTRIBUTE_NORMAL, nullptr);
    if (m_impl->handle != INVALID_HANDLE_VALUE) {
      m_impl->path = name;
      return;
    }
    // Only a name collision is worth another random name; any other error would come back each
    // time.
    if (::GetLastError() != ERROR_FILE_EXISTS) break;
  }
  fail(dir, "cannot create a temporary file");
}

TempFile::TempFile(TempFile&&) noexcept = default;
TempFile& TempFile::operator=(TempFile&&) noexcept = default;

TempFile::~TempFile() {
  if (!m_impl) return;
  // The handle goes first, since a file opened without delete sharing cannot be deleted while it
  // is open.
  if (m_impl->handle != INVALID_HANDLE_VALUE) ::CloseHandle(m_impl->handle);
  if (!m_impl->path.empty()) ::DeleteFileW(long_path(m_impl->path).c_str());
}

void TempFile::write(std::string_view bytes) {
  while (!bytes.empty()) {
    // WriteFile takes a 32-bit length, so larger input goes out in pieces of at most 1 GiB: 2.5
    // GiB takes at least three rounds.
    DWORD chunk = bytes.size() > (1u << 30) ? (1u << 30) : static_cast<DWORD>(bytes.size());
    DWORD written = 0;
    if (!::WriteFile(m_impl->handle, bytes.data(), chunk, &written, nullptr))
      fail(m_impl->path, "write");
    bytes.remove_prefix(written);
  }
}

void TempFile::finish() {
  // The member is reset first so that the destructor does not close the handle again after a
  // throw.
  HANDLE handle = std::exchange(m_impl->handle, INVALID_HANDLE_VALUE);
  if (!::FlushFileBuffers(handle)) {
    // CloseHandle may overwrite the last error, so the flush error is saved and put back for
    // fail() to read.
    DWORD code = ::GetLastError();
    ::CloseHandle(handle);
    ::SetLastError(code);
    fail(m_impl->path, "cannot sync");
  }
  if (!::CloseHandle(handle)) fail(m_impl->path, "close");
}

const std::filesystem::path& TempFile::path() const { return m_impl->path; }

// An empty path leaves the destructor nothing to delete; read path() before this call.
void TempFile::release() { m_impl->path.clear(); }

bool replace(const std::filesystem::path& from, const std::filesystem::path& to) {
  // rename() will not replace an existing file on Windows; MoveFileExW does, in one step on
  // one volume, and returns only once the move is on the disk.
  if (::MoveFileExW(long_path(from).c_str(), long_path(to).c_str(),
                    MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
    return true;
  // Copying is not allowed in the flags above, so a move across volumes fails here instead of
  // turning into a copy that is not one step.
  if (::GetLastError() == ERROR_NOT_SAME_DEVICE) return false;
  fail(to, "cannot replace");
}

void sync_directory(const std::filesystem::path&) {
  // MOVEFILE_WRITE_THROUGH has made the rename durable; NTFS has no directory sync.
}

}  // namespace tuf::files
