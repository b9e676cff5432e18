// lockfile/lockfile_posix.cpp: the lock as flock(2) on an open file description.
#include "lockfile/lockfile.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <string>

namespace lockfile {

struct Lock::Impl {
  int fd = -1;
  ~Impl() {
    if (fd >= 0) ::close(fd);  // closing the last descriptor releases the lock
  }
};

Lock::Lock(std::unique_ptr<Impl> impl) : m_impl(std::move(impl)) {}
Lock::Lock(Lock&&) noexcept = default;
Lock& Lock::operator=(Lock&&) noexcept = default;
Lock::~Lock() = default;

std::optional<Lock> Lock::try_acquire(const std::filesystem::path& file) {
  auto impl = std::make_unique<Impl>();
  // O_CLOEXEC: restic and installer scripts started later must not hold the lock.
  impl->fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (impl->fd < 0)
    throw Error("Sperrdatei " + file.string() + " kann nicht geöffnet werden: " +
                std::strerror(errno));
  int rc;
  do rc = ::flock(impl->fd, LOCK_EX | LOCK_NB);
  while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    if (errno == EWOULDBLOCK) return std::nullopt;
    throw Error("Sperrdatei " + file.string() + " kann nicht gesperrt werden: " +
                std::strerror(errno));
  }
  // The id is only a hint for the administrator; the lock itself is what counts.
  std::string pid = std::to_string(::getpid()) + "\n";
  if (::ftruncate(impl->fd, 0) != 0 ||
      ::pwrite(impl->fd, pid.data(), pid.size(), 0) != static_cast<ssize_t>(pid.size()))
    throw Error("Sperrdatei " + file.string() + " kann nicht beschrieben werden: " +
                std::strerror(errno));
  return Lock(std::move(impl));
}

std::string Lock::holder(const std::filesystem::path& file) {
  std::ifstream in(file);
  std::string pid;
  if (!(in >> pid) || pid.find_first_not_of("0123456789") != std::string::npos) return {};
  return pid;
}

}  // namespace lockfile
