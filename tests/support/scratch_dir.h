// tests/support/scratch_dir.h: a directory of the test's own, removed with it.
#pragma once

#include "files/long_path.h"

#include <filesystem>
#include <random>
#include <stdexcept>
#include <string>
#include <system_error>

namespace test_support {

// A new, empty directory under the system's temporary directory, named `prefix` and a random
// part, so that tests running at the same time (ctest -j, several trees) never share one.
// Removed with everything in it, long paths included, when the object goes; a failure to
// remove it is left alone.
class ScratchDir {
 public:
  explicit ScratchDir(const std::string& prefix = "quillhold-test-") {
    std::random_device random;
    for (int attempt = 0; attempt < 100; ++attempt) {
      auto candidate = std::filesystem::temp_directory_path() / (prefix + std::to_string(random()));
      if (std::filesystem::create_directory(candidate)) {
        m_path = candidate;
        return;
      }
    }
    throw std::runtime_error("no new scratch directory under " +
                             std::filesystem::temp_directory_path().string());
  }
  ~ScratchDir() {
    std::error_code ignored;
    std::filesystem::remove_all(files::long_path(m_path), ignored);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  const std::filesystem::path& path() const { return m_path; }
  std::filesystem::path operator/(const std::filesystem::path& relative) const {
    return m_path / relative;
  }

 private:
  std::filesystem::path m_path;
};

}  // namespace test_support
