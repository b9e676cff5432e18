// update/version.h: release version numbers, their order and the pre-release channels.
#pragma once

#include <compare>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace update {

// A dotted release number with an optional pre-release tag: "6.1", "6.10.2", "6.1a1",
// "6.1b2", "6.1rc1". Ordered as 6.1a1 < 6.1b2 < 6.1rc1 < 6.1 < 6.2 < 6.10 < 7.0; trailing
// zero components do not count (6.1 == 6.1.0).
struct Version {
  enum class Stage { ALPHA, BETA, CANDIDATE, FINAL };

  std::vector<unsigned long> release;  // at least one number
  Stage stage = Stage::FINAL;
  unsigned long pre_number = 0;  // the number after a, b or rc
  std::string text;              // as written

  std::strong_ordering operator<=>(const Version& other) const;
  bool operator==(const Version& other) const { return (*this <=> other) == 0; }
};

// The version written as `text`, or nullopt when it is not one (no blanks, no leading "v",
// no other tags).
std::optional<Version> parse_version(std::string_view text);

// Whether the pre-release channel `channel` admits `version`: no channel only final
// releases, "rc" also release candidates, "b" also betas, "a" everything. Throws
// std::invalid_argument naming the channel for any other text.
bool channel_admits(const std::optional<std::string>& channel, const Version& version);

}  // namespace update
