// tuf/delegation.h: which delegated roles may list a given target path.
#pragma once

#include "tuf/metadata.h"

#include <string>
#include <vector>

namespace tuf {

// A delegated role to visit for a target, in search order.
struct RoleForTarget {
  std::string name;
  Role role;
  bool terminating = false;
};

// True when `path` matches the shell-style `pattern` ("*", "?", "[...]"): both are split
// at "/", must have the same number of segments, and each segment matches on its own, so
// "*" never crosses a "/".
bool path_matches(const std::string& pattern, const std::string& path);

// The bin of `path` in a succinct hash-bin delegation: "<prefix>-<bin>" where bin is the
// leading bit_length bits of sha256(path), in lower-case hex padded to the width of the
// largest bin number.
std::string succinct_role_for(const SuccinctRoles& succinct, const std::string& path);

// The roles of `delegations` that may list `path`, in listed order. A succinct delegation
// yields its one bin, terminating.
std::vector<RoleForTarget> roles_for_target(const Delegations& delegations,
                                            const std::string& path);

}  // namespace tuf
