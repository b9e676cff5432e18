// tuf/store.cpp: atomic replacement of trusted metadata files.
#include "tuf/store.h"

#include "tuf/error.h"
#include "tuf/naming.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

namespace tuf {
namespace {

// Owns a file descriptor; move-only.
class Fd {
 public:
  explicit Fd(int fd) : m_fd(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (m_fd >= 0) ::close(m_fd);
  }
  int get() const { return m_fd; }
  int release() {
    int fd = m_fd;
    m_fd = -1;
    return fd;
  }

 private:
  int m_fd;
};

[[noreturn]] void fail(const std::filesystem::path& path, const char* step, int error) {
  throw Error(path.string() + ": " + step + ": " + std::strerror(error));
}

void write_all(int fd, std::string_view bytes, const std::filesystem::path& path) {
  while (!bytes.empty()) {
    ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      fail(path, "write", errno);
    }
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
}

void sync_directory(const std::filesystem::path& dir) {
  Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() >= 0) ::fsync(fd.get());
}

}  // namespace

void write_file_atomically(const std::filesystem::path& path, std::string_view bytes) {
  std::string temp = path.string() + ".tmp-XXXXXX";
  Fd fd(::mkstemp(temp.data()));
  if (fd.get() < 0) fail(path, "cannot create temporary file", errno);
  try {
    write_all(fd.get(), bytes, temp);
    if (::fsync(fd.get()) != 0) fail(temp, "fsync", errno);
    if (::fchmod(fd.get(), 0644) != 0) fail(temp, "chmod", errno);
    if (::close(fd.release()) != 0) fail(temp, "close", errno);
    if (::rename(temp.c_str(), path.c_str()) != 0) fail(path, "rename", errno);
  } catch (...) {
    ::unlink(temp.c_str());
    throw;
  }
  sync_directory(path.parent_path());
}

MetadataStore::MetadataStore(std::filesystem::path dir) : m_dir(std::move(dir)) {}

std::filesystem::path MetadataStore::path_of(const std::string& role) const {
  return m_dir / metadata_file_name(role);
}

std::optional<std::string> MetadataStore::load(const std::string& role) const {
  std::ifstream in(path_of(role), std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream content;
  content << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return content.str();
}

void MetadataStore::save(const std::string& role, std::string_view bytes) const {
  write_file_atomically(path_of(role), bytes);
}

void MetadataStore::remove(const std::string& role) const {
  std::error_code error;
  std::filesystem::remove(path_of(role), error);
  if (error) throw Error(path_of(role).string() + ": cannot remove: " + error.message());
}

}  // namespace tuf
