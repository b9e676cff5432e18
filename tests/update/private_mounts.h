// tests/update/private_mounts.h: a test run again in a private mount namespace, where it
// may mount small file systems that nobody else sees.
#pragma once

#include <cstdint>
#include <filesystem>

namespace update_test {

// Inside the run in a private mount namespace: true. Outside it: runs this test binary again
// for the current test only, through `unshare --mount` (needs root), with its output on
// this one's; records a failure when that run fails, and returns false: the caller returns.
bool in_private_mount_namespace();

// A tmpfs of `bytes` mounted on `dir` (created when missing) while the object lives. Only
// in a private mount namespace. Throws std::runtime_error when the mount fails.
class Tmpfs {
 public:
  Tmpfs(const std::filesystem::path& dir, std::uint64_t bytes);
  Tmpfs(const Tmpfs&) = delete;
  Tmpfs& operator=(const Tmpfs&) = delete;
  ~Tmpfs();

  const std::filesystem::path& dir() const { return m_dir; }
  // The bytes its files take.
  std::uint64_t used_bytes() const;

 private:
  std::filesystem::path m_dir;
};

}  // namespace update_test
