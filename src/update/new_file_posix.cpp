// update/new_file_posix.cpp: exclusive creation with open(O_CREAT | O_EXCL).
#include "update/new_file.h"

#include "update/error.h"

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <unistd.h>

namespace update::detail {

namespace {

[[noreturn]] void fail(const std::filesystem::path& path, std::string_view doing, int error) {
  throw Error("cannot " + std::string(doing) + " " + path.string() + ": " +
              std::strerror(error));
}

bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const auto written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  return true;
}

}  // namespace

bool create_exclusively(const std::filesystem::path& path, std::string_view bytes) {
  // O_EXCL with O_CREAT fails on any existing entry, a dangling link included, so nothing
  // that someone else placed under the name is ever opened.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) {
    if (errno == EEXIST) return false;
    fail(path, "create", errno);
  }
  const bool written = write_all(fd, bytes);
  const int write_error = errno;
  const bool closed = ::close(fd) == 0;
  const int close_error = errno;
  if (written && closed) return true;
  ::unlink(path.c_str());
  fail(path, "write", written ? close_error : write_error);
}

}  // namespace update::detail
