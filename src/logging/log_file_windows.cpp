// logging/log_file_windows.cpp: the log file on Windows, opened for each write and closed
// after it. Between records nothing holds the file, so a rotation may rename or delete it
// whatever sharing its own tool asks for; and a file deleted while a handle is open would
// stay under its name, waiting for deletion, until that handle closes.
#include "logging/log_file.h"

#include "files/handle_windows.h"
#include "files/long_path.h"

#include <windows.h>

#include <stdexcept>
#include <string>

namespace logging {

struct LogFile::Impl {
  std::filesystem::path path;

  [[noreturn]] void fail(const char* what) const {
    throw std::runtime_error("Logdatei " + path.string() + " " + what + " (Fehler " +
                             std::to_string(::GetLastError()) + ")");
  }

  // Some tens of microseconds per record, against records that come seconds apart at most.
  files::Handle open() const {
    files::Handle opened(::CreateFileW(files::long_path(path).c_str(), FILE_APPEND_DATA,
                                       FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                       nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!opened) fail("kann nicht zum Anhängen geöffnet werden");
    return opened;
  }
};

LogFile::LogFile(std::filesystem::path path) : m_impl(std::make_unique<Impl>()) {
  m_impl->path = std::move(path);
  m_impl->open();  // a file that cannot be opened fails here, at start-up
}

LogFile::LogFile(LogFile&&) noexcept = default;
LogFile& LogFile::operator=(LogFile&&) noexcept = default;
LogFile::~LogFile() = default;

void LogFile::write(std::string_view text) {
  files::Handle handle = m_impl->open();
  while (!text.empty()) {
    DWORD chunk = text.size() > 0x10000000 ? 0x10000000 : static_cast<DWORD>(text.size());
    DWORD written = 0;
    if (!::WriteFile(handle.get(), text.data(), chunk, &written, nullptr))
      m_impl->fail("kann nicht geschrieben werden");
    text.remove_prefix(written);
  }
}

}  // namespace logging
