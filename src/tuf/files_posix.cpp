// tuf/files_posix.cpp: temporary files by mkstemp, replacement by rename, fsync.
#include "tuf/files.h"

#include "tuf/error.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

namespace tuf::files {
namespace {

// Creates temporary files, writes them through to the disk and renames them into place, turning
// failures of those steps into Error. The order is write(), finish(), replace(), then release(),
// with sync_directory() making the rename durable. A TempFile destroyed before release() deletes
// its file. The error number is passed in by value because clean-up calls may change errno.
[[noreturn]] void fail(const std::filesystem::path& path, const char* step, int error) {
  throw Error(path.string() + ": " + step + ": " + std::strerror(error));
}

}  // namespace

struct TempFile::Impl {
  int fd = -1;
  std::filesystem::path path;
};

TempFile::TempFile(const std::filesystem::path& dir, const std::string& prefix)
    : m_impl(std::make_unique<Impl>()) {
  std::string name = (dir / (prefix + "XXXXXX")).string();
  // mkstemp overwrites the six X characters in place, so `name` must be writable and holds the
  // real name afterwards.
  m_impl->fd = ::mkstemp(name.data());
  if (m_impl->fd < 0) fail(dir, "cannot create a temporary file", errno);
  m_impl->path = name;
  // Metadata and downloads are readable by all, as files the service writes otherwise are.
  ::fchmod(m_impl->fd, 0644);
}

// Defaulted here because unique_ptr needs the complete Impl to delete it.
TempFile::TempFile(TempFile&&) noexcept = default;
TempFile& TempFile::operator=(TempFile&&) noexcept = default;

TempFile::~TempFile() {
  // A moved-from TempFile has no Impl and owns nothing.
  if (!m_impl) return;
  if (m_impl->fd >= 0) ::close(m_impl->fd);
  if (!m_impl->path.empty()) ::unlink(m_impl->path.c_str());
}

void TempFile::write(std::string_view bytes) {
  // write() may take only part of the bytes, so the loop drops what was written and goes on; a
  // signal before any byte was written just repeats the call.
  while (!bytes.empty()) {
    ssize_t written = ::write(m_impl->fd, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      fail(m_impl->path, "write", errno);
    }
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
}

void TempFile::finish() {
  // Giving up the descriptor first keeps the destructor from closing it a second time, even when a
  // step below throws.
  int fd = std::exchange(m_impl->fd, -1);
  if (::fsync(fd) != 0) {
    int error = errno;
    ::close(fd);
    fail(m_impl->path, "cannot sync", error);
  }
  if (::close(fd) != 0) fail(m_impl->path, "close", errno);
}

const std::filesystem::path& TempFile::path() const { return m_impl->path; }

// The empty path tells the destructor to delete nothing. path() is empty from here on.
void TempFile::release() { m_impl->path.clear(); }

bool replace(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (::rename(from.c_str(), to.c_str()) == 0) return true;
  if (errno == EXDEV) return false;
  fail(to, "cannot replace", errno);
}

void sync_directory(const std::filesystem::path& dir) {
  // An empty path, such as the parent of a bare file name, stands for the current directory.
  int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

std::filesystem::path long_path(const std::filesystem::path& path) { return path; }

}  // namespace tuf::files
