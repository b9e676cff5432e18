// tuf/metadata.h: parsing and validation of the four kinds of TUF metadata.
#pragma once

#include "tuf/public_key.h"
#include "tuf/target_info.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <ctime>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tuf {

using Json = nlohmann::ordered_json;

struct Signature {
  std::string keyid;
  std::string sig;  // hex
};

// A received metadata document: the "signed" value as parsed, its canonical text (the
// bytes signatures cover) and the signatures.
struct Envelope {
  Json signed_part;
  std::string canonical;
  std::vector<Signature> signatures;
};

struct Role {
  std::vector<std::string> keyids;
  std::uint64_t threshold = 1;
};

// A metadata file as the timestamp or snapshot role describes it.
struct MetaFile {
  std::uint64_t version = 0;
  std::optional<std::uint64_t> length;
  std::map<std::string, std::string> hashes;  // may be empty
};

// Members every role's "signed" value has.
struct Common {
  std::uint64_t version = 0;
  std::time_t expires = 0;
  std::string expires_text;
};

struct RootMeta {
  Common common;
  std::map<std::string, PublicKey> keys;
  std::map<std::string, Role> roles;  // at least root, timestamp, snapshot, targets
  bool consistent_snapshot = false;
};

struct TimestampMeta {
  Common common;
  MetaFile snapshot;  // meta["snapshot.json"]
};

struct SnapshotMeta {
  Common common;
  std::map<std::string, MetaFile> meta;  // "targets.json", "<role>.json"
};

struct DelegatedRole {
  std::string name;
  Role role;
  bool terminating = false;
  std::optional<std::vector<std::string>> paths;               // shell-style patterns
  std::optional<std::vector<std::string>> path_hash_prefixes;  // hex prefixes
};

// Hash-bin delegation in short form: 2^bit_length roles "<name_prefix>-<bin in hex>".
struct SuccinctRoles {
  Role role;
  unsigned bit_length = 1;
  std::string name_prefix;
};

struct Delegations {
  std::map<std::string, PublicKey> keys;
  std::vector<DelegatedRole> roles;  // in listed order; empty with succinct roles
  std::optional<SuccinctRoles> succinct;
};

struct TargetsMeta {
  Common common;
  std::map<std::string, TargetInfo> targets;
  std::optional<Delegations> delegations;
};

// Each parser throws tuf::Error naming `what` for text that is not JSON, a missing or
// ill-typed member, a wrong "_type", a "spec_version" whose major version is not 1, a
// version below 1 or a malformed expiry time. Unknown members are ignored.
Envelope parse_envelope(std::string_view bytes, const std::string& what);
RootMeta parse_root(const Json& signed_part, const std::string& what);
TimestampMeta parse_timestamp(const Json& signed_part, const std::string& what);
SnapshotMeta parse_snapshot(const Json& signed_part, const std::string& what);
TargetsMeta parse_targets(const Json& signed_part, const std::string& what);

// Throws tuf::Error naming `what` unless signatures by at least role.threshold distinct
// keys of `role`, found in `keys`, verify over envelope.canonical. A key listed twice, or
// two key ids for the same key, count once.
void verify_threshold(const Envelope& envelope, const std::map<std::string, PublicKey>& keys,
                      const Role& role, const std::string& what);

// Seconds since the epoch for "YYYY-MM-DDTHH:MM:SSZ"; nullopt for any other text.
std::optional<std::time_t> parse_utc_time(std::string_view text);

}  // namespace tuf
