// files/file_facts_posix.cpp: lstat's size and times to the nanosecond.
#include "files/file_facts.h"

#include <sys/stat.h>

namespace files {

std::optional<FileFacts> file_facts(const std::filesystem::path& path) {
  struct stat facts {};
  if (::lstat(path.c_str(), &facts) != 0 || !S_ISREG(facts.st_mode)) return std::nullopt;
  const auto ns = [](const timespec& t) {
    return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
  };
  return FileFacts{static_cast<std::uint64_t>(facts.st_size), ns(facts.st_mtim), ns(facts.st_ctim)};
}

}  // namespace files
