// app/update/pre_install_check.h: what an update check does around a new version besides fetching
// it: the new executable's self-test before it is installed, the version remembered as bad,
// and the tidying of the release cache.
#pragma once

#include "app/config.h"
#include "app/settings.h"

#include "app/update/bad_version.h"

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace app {

// Told of an event an administrator must hear of (a version rejected): a mail subject and
// body. May be empty. Called on the update check's thread.
using AlertHook = std::function<void(const std::string& subject, const std::string& body)>;

// The bad version of UPDATE_CACHE_DIR while it holds back (still_holds_back, with the digest
// of `config_file` now); nullopt when there is none, or when it was a failed check that may be
// tried again. A record that cannot be read is logged at ERROR and taken as none.
std::optional<BadVersion> holding_bad_version(const Settings& s,
                                              const std::filesystem::path& config_file);

// Under the update check's lock, at each check: removes the archives and unpacked trees in
// TARGET_DIR that no check needs any more (remove_stale_releases with APP_VERSION and
// holding_bad_version), each named at DEBUG. Throws when an entry cannot be removed.
void tidy_release_cache(const Settings& s, const std::filesystem::path& config_file = CONFIG_FILE);

// Whether `version`, on offer, is held back because it or a newer one was found bad
// (holding_bad_version); says so at DEBUG when it is.
bool held_back_as_bad(const Settings& s, const std::string& version,
                      const std::filesystem::path& config_file = CONFIG_FILE);

// Runs the self-test of the new executable in `tree` (program_file for s.PLATFORM) with
// `timeout`. True when it passed. Otherwise: ERROR "Update auf {version} verworfen: {reason}",
// the version recorded as bad in UPDATE_CACHE_DIR as a failed check (with the digest of
// `config_file`, so that it is tried again once that changes, or after FAILED_CHECK_RETRY),
// its archive and tree removed from TARGET_DIR, and `alert` (if any) called with the subject
// "Update auf {version} verworfen"; false. Throws when the record cannot be written or the
// files removed, and what `alert` throws.
bool passes_pre_install_check(const Settings& s, const std::string& version,
                              const std::filesystem::path& tree, std::chrono::milliseconds timeout,
                              const AlertHook& alert,
                              const std::filesystem::path& config_file = CONFIG_FILE);

}  // namespace app
