// app/pre_install_check.h: what an update check does around a new version besides fetching
// it: the new executable's self-test before it is installed, the version remembered as bad,
// and the tidying of the release cache.
#pragma once

#include "app/settings.h"

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>

namespace app {

// Told of an event an administrator must hear of (a version rejected): a mail subject and
// body. May be empty. Called on the update check's thread.
using AlertHook = std::function<void(const std::string& subject, const std::string& body)>;

// Under the update check's lock, at each check: removes the archives and unpacked trees in
// TARGET_DIR that no check needs any more (remove_stale_releases with APP_VERSION and the bad
// version of UPDATE_CACHE_DIR), each named at DEBUG. A bad-version record that cannot be read
// is logged at ERROR and taken as none. Throws when an entry cannot be removed.
void tidy_release_cache(const Settings& s);

// Whether `version`, on offer, is held back because it or a newer one was found bad; says so
// at DEBUG when it is. A record that cannot be read is logged at ERROR and taken as none.
bool held_back_as_bad(const Settings& s, const std::string& version);

// Runs the self-test of the new executable in `tree` (program_file for s.PLATFORM) with
// `timeout`. True when it passed. Otherwise: ERROR "Update auf {version} verworfen: {reason}",
// the version recorded as bad in UPDATE_CACHE_DIR, its archive and tree removed from
// TARGET_DIR, and `alert` (if any) called with the subject "Update auf {version} verworfen";
// false. Throws when the record cannot be written or the files removed, and what `alert`
// throws.
bool passes_pre_install_check(const Settings& s, const std::string& version,
                              const std::filesystem::path& tree, std::chrono::milliseconds timeout,
                              const AlertHook& alert);

}  // namespace app
