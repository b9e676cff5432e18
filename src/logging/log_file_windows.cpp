// logging/log_file_windows.cpp: the log file on Windows: a handle opened for appending that
// lets others rename and delete the file, and the path's volume and file id compared with
// the open file's before each write.
#include "logging/log_file.h"

#include "files/handle_windows.h"
#include "files/long_path.h"

#include <windows.h>

#include <stdexcept>
#include <string>

namespace logging {
namespace {

constexpr DWORD SHARE_ALL = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

struct FileId {
  DWORD volume = 0;
  DWORD high = 0;
  DWORD low = 0;
  bool operator==(const FileId&) const = default;
};

bool file_id(HANDLE handle, FileId& id) {
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(handle, &info)) return false;
  id = {info.dwVolumeSerialNumber, info.nFileIndexHigh, info.nFileIndexLow};
  return true;
}

}  // namespace

struct LogFile::Impl {
  std::filesystem::path path;
  files::Handle handle;
  FileId id;

  [[noreturn]] void fail(const char* what) const {
    throw std::runtime_error("Logdatei " + path.string() + " " + what + " (Fehler " +
                             std::to_string(::GetLastError()) + ")");
  }

  void open() {
    // FILE_SHARE_DELETE: a rotation may rename or delete the file while it is open here.
    files::Handle opened(::CreateFileW(files::long_path(path).c_str(), FILE_APPEND_DATA,
                                       SHARE_ALL, nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL,
                                       nullptr));
    if (!opened) fail("kann nicht zum Anhängen geöffnet werden");
    if (!file_id(opened.get(), id)) fail("kann nicht geprüft werden");
    handle = std::move(opened);
  }

  bool moved() const {
    files::Handle named(::CreateFileW(files::long_path(path).c_str(), 0, SHARE_ALL, nullptr,
                                      OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    FileId now;
    return !named || !file_id(named.get(), now) || !(now == id);
  }
};

LogFile::LogFile(std::filesystem::path path) : m_impl(std::make_unique<Impl>()) {
  m_impl->path = std::move(path);
  m_impl->open();
}

LogFile::LogFile(LogFile&&) noexcept = default;
LogFile& LogFile::operator=(LogFile&&) noexcept = default;
LogFile::~LogFile() = default;

void LogFile::write(std::string_view text) {
  if (!m_impl->handle || m_impl->moved()) {
    m_impl->handle.reset();
    m_impl->open();
  }
  while (!text.empty()) {
    DWORD chunk = text.size() > 0x10000000 ? 0x10000000 : static_cast<DWORD>(text.size());
    DWORD written = 0;
    if (!::WriteFile(m_impl->handle.get(), text.data(), chunk, &written, nullptr))
      m_impl->fail("kann nicht geschrieben werden");
    text.remove_prefix(written);
  }
}

const std::filesystem::path& LogFile::path() const { return m_impl->path; }

}  // namespace logging
