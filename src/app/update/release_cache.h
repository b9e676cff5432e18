// app/update/release_cache.h: the release archives and unpacked trees in the update cache's target
// directory, and their removal once no check needs them.
//
// Each installed or rejected version leaves its archive "{APP_NAME}-{version}.tar.gz" and its
// unpacked tree "{APP_NAME}-{version}" in TARGET_DIR. Once a version runs, nothing there of
// older versions is used again, nor anything of a version held back as bad; the running
// version's own files serve its update script until the version has ended its start.
#pragma once

#include "app/update/bad_version.h"

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace app {

// Removes from `target_dir` the archive and unpacked tree of every release older than
// `running`, and of every other release may_try_version() holds back given `bad`; those of
// `running` itself stay while its tree holds its program file (remove_release takes the rest
// once the version has proved itself). Entries that are no release of this application are
// left alone. Returns the names removed. Throws
// std::filesystem::filesystem_error naming an entry that cannot be removed; a missing
// directory is no error.
std::vector<std::string> remove_stale_releases(const std::filesystem::path& target_dir,
                                               const std::string& running,
                                               const std::optional<BadVersion>& bad);

// Removes the archive and unpacked tree of `version` from `target_dir`, if they are there,
// but for the tree's program file ("main", "main.exe"): the update script that installed the
// tree removes that once the version it started has ended, and remove_stale_releases() then
// takes the empty tree. Throws std::filesystem::filesystem_error naming an entry that cannot
// be removed.
void remove_release(const std::filesystem::path& target_dir, const std::string& version);

}  // namespace app
