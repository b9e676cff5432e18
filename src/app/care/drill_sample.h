// app/care/drill_sample.h: the files a restore drill compares, picked at random while
// restic's listing of a snapshot streams past, among those whose live copy is still as the
// snapshot recorded it; and the names of a snapshot's file on the live system, in restic's
// include patterns and in a restore's target.
#pragma once

#include "app/settings.h"
#include "files/file_facts.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace app {

// A file of the snapshot as restic recorded it.
struct SnapshotFile {
  std::string path;  // in the snapshot: "/home/x/a.txt", "/C/Users/x/a.txt"
  files::FileFacts facts;
};

// The nanoseconds since 1970 of an RFC 3339 time as restic writes it
// ("2027-01-04T21:38:18.123456789+01:00", "…Z"); nullopt when it is not one, or lies beyond
// what 64 bits of nanoseconds hold (before 1677, after 2262).
std::optional<std::int64_t> rfc3339_ns(std::string_view text);

// The live file of a snapshot's `path`: the same on Linux; on Windows "/C/Users/x" is
// "C:\Users\x". nullopt when the path has no live form.
std::optional<std::string> live_path(const std::string& path, Platform platform);

// restic's --include pattern that matches `path` alone: on Linux the glob characters
// [ ] * ? and \ escaped with \; on Windows the path itself, nullopt when it holds a glob
// character (the separator \ cannot escape there).
std::optional<std::string> include_pattern(const std::string& path, Platform platform);

// Where restic's restore into `target` writes the snapshot's `path`: below `target`, each
// part of the path in turn, joined by the platform's separator.
std::string restored_path(const std::string& target, const std::string& path, Platform platform);

// The picking: offer() every node of `restic ls --json` after the snapshot's line; picked()
// at the end. A node counts when it is a regular file of 1 byte up to `max_bytes` that has a
// live copy (asked of `live` by the snapshot's path) of the same size and modification time, on Linux also the same status change time
// where restic recorded one, and a pattern that restic can include. Of those, `files` are kept
// at random with equal chances however many there are (reservoir sampling), so that the
// memory stays that of `files` entries. One thread at a time.
class DrillSample {
 public:
  // The facts of the live copy of a snapshot's path; nullopt: none.
  using LiveFacts = std::function<std::optional<files::FileFacts>(const std::string& snapshot_path)>;

  DrillSample(int files, long long max_bytes, Platform platform, LiveFacts live,
              std::uint64_t seed);

  void offer(const nlohmann::json& node);

  // The kept files in a random order, as many as fit together into `max_bytes`.
  std::vector<SnapshotFile> picked();

  // Files that counted so far.
  std::uint64_t eligible() const { return m_seen; }

 private:
  std::optional<SnapshotFile> candidate(const nlohmann::json& node) const;

  const std::size_t m_files;
  const long long m_max_bytes;
  const Platform m_platform;
  const LiveFacts m_live;
  std::mt19937_64 m_random;
  std::uint64_t m_seen = 0;
  std::vector<SnapshotFile> m_kept;
};

}  // namespace app
