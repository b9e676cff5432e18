// files/temp_file_posix.cpp: temporary files by mkstemp, replacement by rename, new files by
// open(O_CREAT | O_EXCL).
#include "files/temp_file.h"

#include "files/fd.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace files {
namespace {

[[noreturn]] void fail(const std::filesystem::path& path, const char* step, int error) {
  throw Error(path.string() + ": " + step + ": " + std::strerror(error));
}

// Writes all of `bytes`; false with errno set when the system refuses.
bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const auto written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  return true;
}

void sync_directory(const std::filesystem::path& dir) {
  Fd fd(::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() >= 0) ::fsync(fd.get());
}

}  // namespace

struct TempFile::Impl {
  Fd fd;
  std::filesystem::path path;  // empty once kept
};

TempFile::TempFile(const std::filesystem::path& dir, const std::string& prefix)
    : m_impl(std::make_unique<Impl>()) {
  std::string name = (dir / (prefix + "XXXXXX")).string();
  m_impl->fd = Fd(::mkostemp(name.data(), O_CLOEXEC));
  if (m_impl->fd.get() < 0) fail(dir, "cannot create a temporary file", errno);
  m_impl->path = name;
}

TempFile::TempFile(TempFile&&) noexcept = default;
TempFile& TempFile::operator=(TempFile&&) noexcept = default;

TempFile::~TempFile() {
  if (!m_impl) return;
  m_impl->fd.reset();
  if (!m_impl->path.empty()) ::unlink(m_impl->path.c_str());
}

void TempFile::write(std::string_view bytes) {
  if (!write_all(m_impl->fd.get(), bytes)) fail(m_impl->path, "write", errno);
}

void TempFile::finish(unsigned mode, Sync sync) {
  const int fd = m_impl->fd.get();
  if (::fchmod(fd, static_cast<mode_t>(mode)) != 0) fail(m_impl->path, "chmod", errno);
  if (sync == Sync::YES && ::fsync(fd) != 0) fail(m_impl->path, "fsync", errno);
  if (::close(m_impl->fd.release()) != 0) fail(m_impl->path, "close", errno);
}

void TempFile::move_to(const std::filesystem::path& to) {
  if (::rename(m_impl->path.c_str(), to.c_str()) == 0) {
    m_impl->path.clear();
    return;
  }
  if (errno != EXDEV) fail(to, "rename", errno);
  // Across file systems: a copy beside `to` first, so the final name appears atomically.
  std::filesystem::path staging = to;
  staging += ".partial";
  std::error_code error;
  std::filesystem::copy_file(m_impl->path, staging,
                             std::filesystem::copy_options::overwrite_existing, error);
  if (!error) std::filesystem::rename(staging, to, error);
  if (error) {
    std::filesystem::remove(staging, error);
    throw Error(to.string() + ": cannot copy the file into place: " + error.message());
  }
  ::unlink(m_impl->path.c_str());
  m_impl->path.clear();
}

const std::filesystem::path& TempFile::path() const { return m_impl->path; }

void write_file_atomically(const std::filesystem::path& path, std::string_view bytes) {
  // A short name of its own: the file's name plus a suffix would pass the 255 bytes a name
  // may have for the longest names (percent-encoded role names).
  TempFile temp(path.parent_path(), ".tmp-");
  temp.write(bytes);
  temp.finish(0644);
  temp.move_to(path);
  sync_directory(path.parent_path());
}

namespace detail {

bool create_exclusively(const std::filesystem::path& path, std::string_view bytes) {
  const auto refuse = [&](std::string_view doing, int error) {
    throw Error("cannot " + std::string(doing) + " " + path.string() + ": " +
                std::strerror(error));
  };
  // O_EXCL with O_CREAT fails on any existing entry, a dangling link included, so nothing
  // that someone else placed under the name is ever opened.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) {
    if (errno == EEXIST) return false;
    refuse("create", errno);
  }
  const bool written = write_all(fd, bytes);
  const int write_error = errno;
  const bool closed = ::close(fd) == 0;
  const int close_error = errno;
  if (written && closed) return true;
  ::unlink(path.c_str());
  refuse("write", written ? close_error : write_error);
  return false;
}

}  // namespace detail
}  // namespace files
