// logging/log_file_posix.cpp: the log file on POSIX: a descriptor opened for appending, and
// the path's device and inode compared with the open file's before each write.
#include "logging/log_file.h"

#include "files/fd.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>

namespace logging {

struct LogFile::Impl {
  std::filesystem::path path;
  files::Fd fd;
  dev_t device = 0;
  ino_t inode = 0;

  [[noreturn]] void fail(const char* what, int err) const {
    throw std::runtime_error("Logdatei " + path.string() + " " + what + ": " +
                             std::strerror(err));
  }

  void open() {
    // 0640: the log names repositories, paths and mail servers; it is not for every user.
    files::Fd opened(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0640));
    if (opened.get() < 0) fail("kann nicht zum Anhängen geöffnet werden", errno);
    struct stat st {};
    if (::fstat(opened.get(), &st) != 0) fail("kann nicht geprüft werden", errno);
    fd = std::move(opened);
    device = st.st_dev;
    inode = st.st_ino;
  }

  // One stat per record: a few microseconds against a record's formatting and write, and
  // the only way to follow a rename without a signal from the one who renamed.
  bool moved() const {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return true;
    return st.st_dev != device || st.st_ino != inode;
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
  if (m_impl->fd.get() < 0 || m_impl->moved()) {
    m_impl->fd.reset();
    m_impl->open();
  }
  while (!text.empty()) {
    ssize_t n = ::write(m_impl->fd.get(), text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) m_impl->fail("kann nicht geschrieben werden", errno);
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace logging
