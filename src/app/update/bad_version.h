// app/update/bad_version.h: the version remembered as bad in the update cache, and
// whether a check may try an offered version given that record.
//
// A version is remembered as bad when it failed the check before installing or
// was taken back after it failed to start. Only the last such version is kept:
// a check skips any version that is not newer than it, so a newer release (the
// fix) is tried as usual. A version taken back stays bad until a newer one
// appears; one that failed its check may have met a passing problem (a
// configuration in the middle of an edit, a machine under load), so it is tried
// again once the configuration has changed, or FAILED_CHECK_RETRY later.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

namespace app {

// The record's file name in UPDATE_CACHE_DIR.
inline const std::filesystem::path BAD_VERSION_FILE_NAME = "bad_version.json";

// How long a version that failed its check is held back when the configuration
// stays as it was.
inline constexpr std::chrono::hours FAILED_CHECK_RETRY{24};

// Why a version is bad.
enum class BadKind {
  taken_back,   // reverted after its probation: bad until a newer version
  failed_check, // failed the check before installing: tried again later
};

struct BadVersion {
  std::string version;
  std::string reason;                       // one line, for the log
  std::chrono::system_clock::time_point at; // when it was found bad
  BadKind kind = BadKind::taken_back;       // a record without a kind: taken back
  std::string config_digest = {};           // failed_check: config_digest() then
};

// The record in `file`; nullopt when there is none. Throws std::runtime_error
// naming the file when it cannot be read or holds no such record.
std::optional<BadVersion> read_bad_version(const std::filesystem::path &file);

// Records in `file`, replacing it atomically, that `version` is bad for
// `reason` as of `now`. Throws files::Error naming the file.
void record_bad_version(const std::filesystem::path &file,
                        const std::string &version, const std::string &reason,
                        std::chrono::system_clock::time_point now,
                        BadKind kind = BadKind::taken_back,
                        const std::string &config_digest = {});

// A short fingerprint of the bytes of `file` (not a secret's hash: FNV-1a, in
// hex), to tell whether it changed; empty when it cannot be read. Never throws
// but std::bad_alloc.
std::string config_digest(const std::filesystem::path &file);

// Whether `bad` still holds back versions at `now`, with the configuration now
// at `current_digest`: always for a version taken back; for a failed check
// until FAILED_CHECK_RETRY has passed since it (a record from the future, the
// clock set back, holds back) or until the configuration's digest differs.
bool still_holds_back(const BadVersion &bad,
                      std::chrono::system_clock::time_point now,
                      const std::string &current_digest);

// Whether a check may try `offered`: true with no record, and when `offered` is
// newer than the bad version; false when it is the same or older. Versions that
// do not parse are compared as texts: only the same text is held back.
bool may_try_version(const std::optional<BadVersion> &bad,
                     const std::string &offered);

} // namespace app
