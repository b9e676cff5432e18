// tests/update/private_mounts.cpp: the re-run through unshare, and tmpfs mounts.
#include "private_mounts.h"

#include "process/process.h"

#include <gtest/gtest.h>

#include <sys/mount.h>
#include <sys/statvfs.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>

namespace update_test {
namespace {

// Set in the environment of the re-run.
constexpr const char* INSIDE = "QUILLHOLD_TEST_PRIVATE_MOUNTS";

}  // namespace

// The variable INSIDE tells the two runs apart: the child reaches the same call, finds it set and
// goes on with the test body. Call it from a running test, since current_test_info() is null
// elsewhere.
bool in_private_mount_namespace() {
  if (std::getenv(INSIDE) != nullptr) return true;
  const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
  process::Spec spec;
  // The link is resolved here because, after unshare starts, /proc/self/exe would name unshare
  // itself. Private propagation keeps the child's mounts from reaching the outer namespace.
  spec.argv = {"/usr/bin/unshare",
               "--mount",
               "--propagation",
               "private",
               "--",
               std::filesystem::read_symlink("/proc/self/exe").string(),
               std::string("--gtest_filter=") + test->test_suite_name() + "." + test->name()};
  spec.env = process::current_environment();
  spec.env[INSIDE] = "1";
  const int status = process::Child::start(spec).wait();
  EXPECT_EQ(status, 0) << "the run in a private mount namespace failed (its output is above)";
  return false;
}

// The mount point must exist before mount(). For 2 MiB the options read "size=2097152,mode=0755".
Tmpfs::Tmpfs(const std::filesystem::path& dir, std::uint64_t bytes) : m_dir(dir) {
  std::filesystem::create_directories(m_dir);
  const std::string options = "size=" + std::to_string(bytes) + ",mode=0755";
  if (::mount("tmpfs", m_dir.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) != 0)
    throw std::runtime_error(m_dir.string() + ": cannot mount a tmpfs: " + std::strerror(errno));
}

// MNT_DETACH takes the mount out of the tree even while a file on it is open.
Tmpfs::~Tmpfs() { ::umount2(m_dir.c_str(), MNT_DETACH); }

// Block counts are in units of f_frsize: 512 blocks with 500 free, at 4096 bytes each, give 49152.
std::uint64_t Tmpfs::used_bytes() const {
  struct statvfs info {};
  if (::statvfs(m_dir.c_str(), &info) != 0)
    throw std::runtime_error(m_dir.string() + ": statvfs: " + std::strerror(errno));
  return static_cast<std::uint64_t>(info.f_blocks - info.f_bfree) * info.f_frsize;
}

}  // namespace update_test
