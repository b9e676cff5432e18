// update/rollout.h: staged rollout: the share of installations a release is offered to, the
// installation's own id, and the decision whether this installation is among that share.
#pragma once

#include "update/client.h"

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace update {

// The key of a release's custom metadata that holds its share, beside "changes".
inline constexpr std::string_view ROLLOUT_KEY = "rollout_percent";

// How a release's custom metadata states its share.
struct RolloutShare {
  // The whole percentage of installations (0 to 100) the release is offered to; nullopt when
  // the value is not a whole number from 0 to 100, which offers the release to none.
  std::optional<int> percent;
  std::string problem;  // why `percent` is nullopt, in English; empty otherwise
};

// The share `custom` states: 100 when it has no ROLLOUT_KEY (or is no object), the value
// when that is a whole number from 0 to 100; anything else (150, -1, "50", 12.5, true)
// offers the release to no installation. Never throws.
RolloutShare rollout_share(const nlohmann::ordered_json& custom);

// Where installation `id` falls for release `version` (the version as written): 0 to 9999,
// the first 8 bytes of SHA-256("{id}:{version}") read as a big-endian number, modulo 10000.
// The same id and version always give the same place; different versions spread the
// installations anew, so that the same machines are not always the first.
unsigned rollout_bucket(std::string_view id, std::string_view version);

// Whether installation `id` takes release `version` rolled out to `percent` % of all: its
// bucket lies below percent * 100. A wider share admits every installation a narrower one
// did, and more.
bool rollout_admits(std::string_view id, std::string_view version, int percent);

// The installation's id kept in `file`: 32 lower-case hexadecimal digits (128 random bits
// from OpenSSL's generator). When the file is missing, or holds anything else, a fresh id
// is drawn and written atomically (creating the file's directory); `debug` (may be empty)
// is told so in English. Throws files::Error when the file cannot be written, and
// update::Error when no random bytes can be had.
std::string installation_id(const std::filesystem::path& file,
                            const std::function<void(const std::string&)>& debug);

// A fresh id as installation_id() writes it. Throws update::Error when the random generator
// fails.
std::string new_installation_id();

// The admission test for Client (ClientOptions::admit): a release is taken by the
// installation whose id `id` gives when its share admits it. `id` is called at most once,
// and only for a release offered to a share between 0 and 100 %: a check that meets no
// staged release reads and writes no id. Releases not offered to this installation, and
// those with a share that offers them to none, are reported to `debug` (may be empty).
// Whatever `id` throws passes through.
std::function<bool(const Release&)> rollout_admission(
    std::function<std::string()> id, std::function<void(const std::string&)> debug);

}  // namespace update
