// app/release_cache.h: the release archives and unpacked trees in the update cache's target
// directory, and their removal once no check needs them.
//
// Each installed or rejected version leaves its archive "{APP_NAME}-{version}.tar.gz" and its
// unpacked tree "{APP_NAME}-{version}" in TARGET_DIR. Once a version runs, nothing there of
// it or of older versions is used again; neither is anything of a version held back as bad.
#pragma once

#include "app/bad_version.h"

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace app {

// Removes from `target_dir` the archive and unpacked tree of every release not newer than
// `running`, and of every release may_try_version() holds back given `bad`. Entries that are
// no release of this application are left alone. Returns the names removed. Throws
// std::filesystem::filesystem_error naming an entry that cannot be removed; a missing
// directory is no error.
std::vector<std::string> remove_stale_releases(const std::filesystem::path& target_dir,
                                               const std::string& running,
                                               const std::optional<BadVersion>& bad);

// Removes the archive and unpacked tree of `version` from `target_dir`, if they are there.
// Throws std::filesystem::filesystem_error naming an entry that cannot be removed.
void remove_release(const std::filesystem::path& target_dir, const std::string& version);

}  // namespace app
