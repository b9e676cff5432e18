// tuf/target_download.h: verified download of one target into the target directory.
#pragma once

#include "tuf/client.h"
#include "tuf/fetcher.h"

#include <filesystem>
#include <optional>
#include <string>

namespace tuf {

// The local file of `info` in `target_dir`: percent_encode(info.path), so the same path
// always maps to the same name and no path can leave the directory. Throws tuf::Error
// for a path whose name would be empty, "." or "..", or longer than 255 bytes.
std::filesystem::path local_target_path(const std::filesystem::path& target_dir,
                                        const TargetInfo& info);

// The local file when it exists with the listed length and hashes; nullopt otherwise.
// Throws tuf::Error as local_target_path() does.
std::optional<std::filesystem::path> cached_target(const std::filesystem::path& target_dir,
                                                   const TargetInfo& info);

// The file name on the server: the path itself, or with consistent snapshots
// "<dir>/<hash>.<basename>" using the first listed hash (sha256 before sha512).
std::string remote_target_name(const TargetInfo& info, bool consistent_snapshot);

// Streams the target into a temporary file "quillhold-tuf-*" in `download_dir` (which must
// exist), checks its length and every listed hash, then moves it into place in
// `target_dir` and returns its path. A cached copy is returned without a request. Throws
// tuf::Error; an unknown hash algorithm is refused before any request.
std::filesystem::path fetch_target(const Fetcher& fetcher, const std::string& target_base_url,
                                   bool consistent_snapshot,
                                   const std::filesystem::path& target_dir,
                                   const std::filesystem::path& download_dir,
                                   const TargetInfo& info, const ProgressCallback& progress);

// Removes every temporary file of fetch_target() in `download_dir`: the ones whose download
// ended with its process. Nothing when the directory does not exist. Throws tuf::Error.
void remove_temporary_downloads(const std::filesystem::path& download_dir);

}  // namespace tuf
