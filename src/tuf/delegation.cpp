// tuf/delegation.cpp: path patterns, hash prefixes and hash bins of delegations.
#include "tuf/delegation.h"

#include "tuf/hashing.h"
#include "tuf/path_pattern.h"

#include <cstdio>

namespace tuf {
namespace {

// Decides which delegated roles may list a target path. roles_for_target either computes the
// single hash bin of a succinct delegation or filters the listed roles through role_matches, which
// tests patterns or digest prefixes. Patterns are compared piece by piece after both strings are
// cut at "/". Nothing is kept between calls.
std::vector<std::string> split_segments(const std::string& text) {
  std::vector<std::string> segments;
  std::size_t start = 0;
  while (true) {
    std::size_t slash = text.find('/', start);
    // Without a further slash the length is npos minus start, which substr clips to the end. Empty
    // segments stay: "a//b" gives "a", "", "b".
    segments.push_back(text.substr(start, slash - start));
    if (slash == std::string::npos) return segments;
    start = slash + 1;
  }
}

bool role_matches(const DelegatedRole& role, const std::string& path) {
  // Patterns decide alone when present; the hash prefixes are then not looked at. Otherwise
  // path_hash_prefixes must be set, as it is dereferenced unchecked.
  if (role.paths) {
    for (const std::string& pattern : *role.paths) {
      if (path_matches(pattern, path)) return true;
    }
    return false;
  }
  const std::string digest = hash_hex("sha256", path);
  for (const std::string& prefix : *role.path_hash_prefixes) {
    // The digest is lower-case hex, so the prefix must be too. An empty prefix matches every path.
    if (digest.compare(0, prefix.size(), prefix) == 0) return true;
  }
  return false;
}

}  // namespace

bool path_matches(const std::string& pattern, const std::string& path) {
  if (pattern.find('\0') != std::string::npos || path.find('\0') != std::string::npos) {
    return false;
  }
  std::vector<std::string> pattern_segments = split_segments(pattern);
  std::vector<std::string> path_segments = split_segments(path);
  if (pattern_segments.size() != path_segments.size()) return false;
  for (std::size_t i = 0; i < path_segments.size(); ++i) {
    if (!pattern_matches(pattern_segments[i], path_segments[i])) {
      return false;
    }
  }
  return true;
}

std::string succinct_role_for(const SuccinctRoles& succinct, const std::string& path) {
  const std::string digest = hash_hex("sha256", path);
  std::uint64_t leading = std::stoull(digest.substr(0, 8), nullptr, 16);
  // With bit_length 10 and a digest starting "c0ffee12", the shift by 22 leaves 0x303. The largest
  // bin is 0x3ff, so the width is 3 and bin 7 would read "007". bit_length must not exceed 32.
  std::uint64_t bin = leading >> (32 - succinct.bit_length);
  std::uint64_t largest = (std::uint64_t{1} << succinct.bit_length) - 1;
  int width = std::snprintf(nullptr, 0, "%llx", static_cast<unsigned long long>(largest));
  char text[32];
  std::snprintf(text, sizeof text, "%0*llx", width, static_cast<unsigned long long>(bin));
  return succinct.name_prefix + "-" + text;
}

std::vector<RoleForTarget> roles_for_target(const Delegations& delegations,
                                            const std::string& path) {
  if (delegations.succinct) {
    return {{succinct_role_for(*delegations.succinct, path), delegations.succinct->role, true}};
  }
  std::vector<RoleForTarget> result;
  for (const DelegatedRole& role : delegations.roles) {
    if (role_matches(role, path)) result.push_back({role.name, role.role, role.terminating});
  }
  return result;
}

}  // namespace tuf
