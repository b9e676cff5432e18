// tuf/trusted_metadata.h: the chain of verified metadata built during one refresh.
#pragma once

#include "tuf/metadata.h"

#include <ctime>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace tuf {

// Holds the metadata verified so far and applies every check a new file must pass against
// it: signatures by the threshold of the role's keys, "_type", "spec_version", version
// rules against the trusted copy, the lengths and hashes that the parent role lists, and
// expiry against the time fixed at construction. Every update either accepts the whole
// file or throws tuf::Error and leaves the set unchanged, except where noted.
// Not thread-safe.
class TrustedMetadata {
 public:
  // Starts from the locally trusted root, which must carry a threshold of signatures of
  // its own root keys; its expiry is checked later, after rotation. Throws tuf::Error.
  TrustedMetadata(std::string_view root_bytes, std::time_t now);

  // Root N+1: signed by the threshold of the trusted root and of itself, version exactly
  // N+1. Only before any timestamp was loaded.
  void update_root(std::string_view bytes);
  // Throws when the trusted root has expired (a freeze attack, or a stale repository).
  void check_root_not_expired() const;

  // A locally stored timestamp: signatures only, so an expired copy still guards against
  // rollback.
  void load_stored_timestamp(std::string_view bytes);
  // A downloaded timestamp: its version and its snapshot version must not be lower than
  // the trusted copy's, and it must not have expired. Returns false when its version
  // equals the trusted one: the trusted copy is kept (and still checked for expiry).
  bool update_timestamp(std::string_view bytes);

  // A snapshot, `stored` when read from the local store (its length and hashes are then
  // not compared with the timestamp's, as it was checked when it arrived). No targets
  // role the trusted snapshot lists may be missing or have a lower version. The file
  // becomes the trusted snapshot (the reference for later rollback checks) before its
  // version is compared with the timestamp's and its expiry checked; those failures throw
  // but leave it in place, so that a fresh download is compared with it.
  void update_snapshot(std::string_view bytes, bool stored);

  // A targets role `name` ("targets" or a delegated role), with the keys and role of its
  // delegator: listed in the snapshot, matching its length and hashes (unless `stored`),
  // version exactly as listed, not expired.
  void update_targets(std::string_view bytes, const std::string& name,
                      const std::map<std::string, PublicKey>& keys, const Role& role,
                      bool stored);

  // Checks the already trusted targets role `name` against the keys and role of the
  // delegator through which a search reached it now: a role that two delegators name
  // (a "diamond") must carry the threshold of each one's keys, not only of the first one
  // it was verified with. Throws tuf::Error.
  void check_targets_signed_for(const std::string& name,
                                const std::map<std::string, PublicKey>& keys,
                                const Role& role) const;

  const RootMeta& root() const { return m_root; }
  const std::optional<TimestampMeta>& timestamp() const { return m_timestamp; }
  const std::optional<SnapshotMeta>& snapshot() const { return m_snapshot; }
  // The verified targets role `name`, or null.
  const TargetsMeta* targets(const std::string& name) const;

 private:
  void check_not_expired(const Common& common, const std::string& what) const;

  std::time_t m_now;
  RootMeta m_root;
  std::optional<TimestampMeta> m_timestamp;
  std::optional<SnapshotMeta> m_snapshot;
  std::map<std::string, TargetsMeta> m_targets;
  std::map<std::string, Envelope> m_targets_envelopes;  // the signatures of each, kept
};

// Throws tuf::Error naming `what` unless `bytes` has the length and every hash `file`
// lists; an unknown hash algorithm is refused.
void check_meta_file(std::string_view bytes, const MetaFile& file, const std::string& what);

}  // namespace tuf
