// tuf/client.h: the update client: refresh of signed metadata and verified downloads.
#pragma once

#include "tuf/error.h"
#include "tuf/target_info.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tuf {

// Upper bounds of one refresh. Defaults suit repositories of some ten thousand targets.
struct Limits {
  std::uint64_t root_max_bytes = 512 * 1024;
  std::uint64_t timestamp_max_bytes = 16 * 1024;
  std::uint64_t snapshot_max_bytes = 4 * 1024 * 1024;   // when the timestamp gives no length
  std::uint64_t targets_max_bytes = 16 * 1024 * 1024;   // when the snapshot gives no length
  unsigned max_root_rotations = 32;
  unsigned max_delegated_roles = 32;  // roles visited in one target search
  long connect_timeout_seconds = 30;
  long stall_timeout_seconds = 30;  // slower than 1 byte/s for this long ends a download
  // A metadata file may take this long plus the time its size bound takes at the speed
  // below: a server that trickles a small file cannot hold the check for hours.
  long metadata_base_seconds = 30;
  std::uint64_t metadata_min_bytes_per_second = 4096;
  // A target slower than this on average over stall_timeout_seconds is abandoned.
  long target_min_bytes_per_second = 1024;
  // When set, no transfer of this client runs past this moment (metadata and targets
  // alike), and none starts after it: a bound on a whole check, whatever the server does.
  std::optional<std::chrono::steady_clock::time_point> deadline;
};

// Called while a target downloads with the bytes received so far and the target length.
using ProgressCallback = std::function<void(std::uint64_t received, std::uint64_t expected)>;

// A TUF 1.0 client for one repository. The metadata directory must hold a trusted
// "root.json" (see initialize()); it keeps the exact bytes of every verified role under
// non-versioned, percent-encoded names and nothing else. The target directory only ever
// holds verified targets, each under percent_encode(target path). A target is written to
// a temporary file "quillhold-tuf-*" in the download directory while it arrives (the
// system's temporary directory when none is given); a download that its process did not
// survive leaves that file behind (see remove_partial_downloads()).
// Not thread-safe: one instance per update check, used from one thread; two clients must
// not share directories at the same time.
class Client {
 public:
  Client(std::filesystem::path metadata_dir, std::string metadata_base_url,
         std::string target_base_url, std::filesystem::path target_dir, Limits limits = {},
         std::filesystem::path download_dir = {});
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Writes the root in `root_file` as the trusted root of `metadata_dir` (created when
  // missing) after checking that it is a root signed by its own threshold. No request.
  static void initialize(const std::filesystem::path& metadata_dir,
                         const std::filesystem::path& root_file);

  // The top-level workflow: root rotation, timestamp, snapshot, targets, each verified and
  // stored as soon as it verifies. Throws tuf::Error at the first failure; nothing is
  // retried. An invalid trusted root fails before any request.
  void refresh();

  // Searches the delegation tree (pre-order, depth first) for `path`, fetching delegated
  // roles as needed. nullopt when no role lists it. Refreshes first if refresh() has not
  // succeeded yet. Throws tuf::Error.
  std::optional<TargetInfo> find_target(const std::string& path);

  // Every target the top-level targets role lists, in path order. Refreshes first if needed.
  std::vector<TargetInfo> top_level_targets();

  // The local path of `info` when the target directory already holds it with the right
  // length and hashes; nullopt otherwise.
  std::optional<std::filesystem::path> find_cached_target(const TargetInfo& info) const;

  // Downloads `info` (unless cached), verifies its length and every listed hash, and moves
  // it into the target directory. Returns its local path. Throws tuf::Error; a partial
  // download is removed and the target directory is left as it was.
  std::filesystem::path download_target(const TargetInfo& info,
                                        const ProgressCallback& progress = {});

  // Removes the temporary files that downloads into `download_dir` left there when their
  // process ended before they did. Only while no client downloads into that directory (the
  // caller's lock keeps them apart); a missing directory holds nothing. Throws tuf::Error
  // naming the file that cannot be removed.
  static void remove_partial_downloads(const std::filesystem::path& download_dir);

 private:
  struct Impl;
  std::unique_ptr<Impl> m_impl;
};

}  // namespace tuf
