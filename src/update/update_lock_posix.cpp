// update/update_lock_posix.cpp: the update lock as flock() on an open file description.
#include "update/update_lock.h"

#include "update/error.h"

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace update {

// flock() belongs to the open file description, so two opens of the same file exclude
// each other within one process too (fcntl() locks would not).
struct UpdateLock::Impl {
  int fd = -1;
  ~Impl() {
    if (fd >= 0) ::close(fd);
  }
};

std::optional<UpdateLock> UpdateLock::try_acquire(const std::filesystem::path& file) {
  auto impl = std::make_unique<Impl>();
  impl->fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (impl->fd < 0)
    throw Error(file.string() + ": cannot open the update lock: " + std::strerror(errno));
  while (::flock(impl->fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) return std::nullopt;
    if (errno != EINTR)
      throw Error(file.string() + ": cannot take the update lock: " + std::strerror(errno));
  }
  return UpdateLock(std::move(impl));
}

UpdateLock::UpdateLock(std::unique_ptr<Impl> impl) : m_impl(std::move(impl)) {}
UpdateLock::UpdateLock(UpdateLock&&) noexcept = default;
UpdateLock& UpdateLock::operator=(UpdateLock&&) noexcept = default;
UpdateLock::~UpdateLock() = default;

}  // namespace update
