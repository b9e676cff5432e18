// tuf/naming.h: how role names and target paths become file names and URL parts.
#pragma once

#include <string>
#include <string_view>

namespace tuf {

// Percent-encodes every byte except A-Z a-z 0-9 - _ . ~ ("%2F" for "/"), so the result
// can never name another directory.
std::string percent_encode(std::string_view text);

// The local and remote file name of a role's metadata: percent_encode(role) + ".json".
std::string metadata_file_name(const std::string& role);

// A target path for a URL: each "/"-separated segment percent-encoded, the "/" kept.
std::string encode_target_path(const std::string& path);

}  // namespace tuf
