// app/bad_version.h: the version remembered as bad in the update cache, and
// whether a check may try an offered version given that record.
//
// A version is remembered as bad when it failed the check before installing or
// was taken back after it failed to start. Only the last such version is kept:
// a check skips any version that is not newer than it, so a newer release (the
// fix) is tried as usual.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

namespace app {

// The record's file name in UPDATE_CACHE_DIR.
inline const std::filesystem::path BAD_VERSION_FILE_NAME = "bad_version.json";

struct BadVersion {
  std::string version;
  std::string reason;                       // one line, for the log
  std::chrono::system_clock::time_point at; // when it was found bad
};

// The record in `file`; nullopt when there is none. Throws std::runtime_error
// naming the file when it cannot be read or holds no such record.
std::optional<BadVersion> read_bad_version(const std::filesystem::path &file);

// Records in `file`, replacing it atomically, that `version` is bad for
// `reason` as of `now`. Throws files::Error naming the file.
void record_bad_version(const std::filesystem::path &file,
                        const std::string &version, const std::string &reason,
                        std::chrono::system_clock::time_point now);

// Whether a check may try `offered`: true with no record, and when `offered` is
// newer than the bad version; false when it is the same or older. Versions that
// do not parse are compared as texts: only the same text is held back.
bool may_try_version(const std::optional<BadVersion> &bad,
                     const std::string &offered);

} // namespace app
