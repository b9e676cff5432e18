// tuf/trusted_metadata.cpp: the checks of the client workflow, role by role.
#include "tuf/trusted_metadata.h"

#include "tuf/error.h"
#include "tuf/hashing.h"

namespace tuf {
namespace {

// Verifies each metadata file against what is already trusted and keeps it for the next check. The
// order is root, timestamp, snapshot, then targets: root supplies keys and roles for timestamp and
// snapshot, the timestamp lists the snapshot, the snapshot lists the targets files, and a targets
// role's keys come from the caller. Results are held in local variables until their checks pass,
// so a throw leaves the trusted state as it was; only the snapshot is stored before its last two
// checks.
std::string version_text(std::uint64_t version) { return std::to_string(version); }

// The signed part of `bytes`, read by `parse`, once `role`'s threshold of `keys` has signed it.
template <class Parse>
auto signed_part(std::string_view bytes, const std::string& what, Parse parse,
                 const std::map<std::string, PublicKey>& keys, const Role& role) {
  Envelope envelope = parse_envelope(bytes, what);
  // Parsing precedes the signature check, but the result stays local: callers receive it only once
  // verify_threshold() has returned without throwing.
  auto meta = parse(envelope.signed_part, what);
  verify_threshold(envelope, keys, role, what);
  return meta;
}

}  // namespace

// Checks only what the parent lists: without a length or hashes, that comparison is skipped. The
// length goes first because it needs no hashing.
void check_meta_file(std::string_view bytes, const MetaFile& file, const std::string& what) {
  if (file.length && *file.length != bytes.size()) {
    throw Error(what + ": length " + std::to_string(bytes.size()) + " differs from listed " +
                std::to_string(*file.length));
  }
  for (const auto& [algorithm, digest] : file.hashes) {
    if (!is_known_hash(algorithm)) {
      throw Error(what + ": unknown hash algorithm \"" + algorithm + "\"");
    }
    if (hash_hex(algorithm, bytes) != digest) {
      throw Error(what + ": " + algorithm + " hash differs from the listed one");
    }
  }
}

TrustedMetadata::TrustedMetadata(std::string_view root_bytes, std::time_t now) : m_now(now) {
  const std::string what = "trusted root.json";
  Envelope envelope = parse_envelope(root_bytes, what);
  RootMeta root = parse_root(envelope.signed_part, what);
  // The root vouches for itself here: keys and threshold come from the file being checked, as
  // there is no earlier root to ask.
  verify_threshold(envelope, root.keys, root.roles.at("root"), what);
  m_root = std::move(root);
}

void TrustedMetadata::update_root(std::string_view bytes) {
  // A timestamp read from the store counts too, so all root updates must come before
  // load_stored_timestamp(). The timestamp and snapshot are checked with this root's keys.
  if (m_timestamp) throw Error("root cannot change after the timestamp was loaded");
  const std::uint64_t expected = m_root.common.version + 1;
  const std::string what = version_text(expected) + ".root.json";
  Envelope envelope = parse_envelope(bytes, what);
  RootMeta root = parse_root(envelope.signed_part, what);
  verify_threshold(envelope, m_root.keys, m_root.roles.at("root"),
                   what + " (keys of root version " + version_text(m_root.common.version) + ")");
  verify_threshold(envelope, root.keys, root.roles.at("root"), what + " (its own keys)");
  // Roots advance one step at a time: with version 4 trusted, only 5 is accepted, and a properly
  // signed 6 is refused until 5 has been applied.
  if (root.common.version != expected) {
    throw Error(what + ": version is " + version_text(root.common.version) + ", expected " +
                version_text(expected));
  }
  m_root = std::move(root);
}

void TrustedMetadata::check_root_not_expired() const {
  check_not_expired(m_root.common, "root.json version " + version_text(m_root.common.version));
}

// Assigns without comparing versions, so it belongs before update_timestamp(), which then takes
// this copy as its rollback baseline.
void TrustedMetadata::load_stored_timestamp(std::string_view bytes) {
  m_timestamp = signed_part(bytes, "stored timestamp.json", parse_timestamp, m_root.keys,
                            m_root.roles.at("timestamp"));
}

bool TrustedMetadata::update_timestamp(std::string_view bytes) {
  const std::string what = "timestamp.json";
  TimestampMeta timestamp =
      signed_part(bytes, what, parse_timestamp, m_root.keys, m_root.roles.at("timestamp"));
  if (m_timestamp) {
    const std::uint64_t trusted = m_timestamp->common.version;
    if (timestamp.common.version < trusted) {
      throw Error(what + ": version " + version_text(timestamp.common.version) +
                  " is older than the trusted version " + version_text(trusted) +
                  " (rollback)");
    }
    // The downloaded copy is dropped, so expiry is tested on the copy that stays in use, which may
    // be a stored one never checked for it.
    if (timestamp.common.version == trusted) {
      check_not_expired(m_timestamp->common, what);
      return false;
    }
    // An equal snapshot version passes. With timestamp 7 listing snapshot 6 trusted, timestamp 8
    // may list 6 or higher, but not 5.
    if (timestamp.snapshot.version < m_timestamp->snapshot.version) {
      throw Error(what + ": snapshot version " + version_text(timestamp.snapshot.version) +
                  " is older than the trusted " + version_text(m_timestamp->snapshot.version) +
                  " (rollback)");
    }
  }
  check_not_expired(timestamp.common, what);
  m_timestamp = std::move(timestamp);
  return true;
}

void TrustedMetadata::update_snapshot(std::string_view bytes, bool stored) {
  if (!m_timestamp) throw Error("snapshot.json: no trusted timestamp");
  const std::string what = stored ? "stored snapshot.json" : "snapshot.json";
  const MetaFile& listed = m_timestamp->snapshot;
  // Runs on the raw bytes before they are parsed, so a download that differs from the listing
  // never reaches the parser.
  if (!stored) check_meta_file(bytes, listed, what);
  SnapshotMeta snapshot =
      signed_part(bytes, what, parse_snapshot, m_root.keys, m_root.roles.at("snapshot"));
  if (m_snapshot) {
    // Walks the old list, so names new to this snapshot are accepted, while each old name must
    // still be there at the same or a higher version.
    for (const auto& [name, old_file] : m_snapshot->meta) {
      auto now = snapshot.meta.find(name);
      if (now == snapshot.meta.end()) {
        throw Error(what + ": \"" + name + "\" was removed from the snapshot (rollback)");
      }
      if (now->second.version < old_file.version) {
        throw Error(what + ": \"" + name + "\" version " + version_text(now->second.version) +
                    " is older than the trusted " + version_text(old_file.version) +
                    " (rollback)");
      }
    }
  }
  m_snapshot = std::move(snapshot);
  // Reads m_snapshot because the local variable was moved from just above. A difference in either
  // direction is refused.
  if (m_snapshot->common.version != listed.version) {
    throw Error(what + ": version " + version_text(m_snapshot->common.version) +
                " differs from version " + version_text(listed.version) +
                " in the timestamp");
  }
  check_not_expired(m_snapshot->common, what);
}

void TrustedMetadata::update_targets(std::string_view bytes, const std::string& name,
                                     const std::map<std::string, PublicKey>& keys,
                                     const Role& role, bool stored) {
  // The snapshot lists roles under their plain name plus ".json", so role "a/b" is looked up as
  // "a/b.json", without percent-encoding.
  const std::string file = name + ".json";
  const std::string what = stored ? "stored " + file : file;
  if (!m_snapshot) throw Error(what + ": no trusted snapshot");
  auto listed = m_snapshot->meta.find(file);
  if (listed == m_snapshot->meta.end()) {
    throw Error(what + ": not listed in the snapshot");
  }
  if (!stored) check_meta_file(bytes, listed->second, what);
  // Does the steps of signed_part() by hand because the envelope is needed afterwards, for
  // check_targets_signed_for().
  Envelope envelope = parse_envelope(bytes, what);
  TargetsMeta targets = parse_targets(envelope.signed_part, what);
  verify_threshold(envelope, keys, role, what);
  // For a stored copy, whose length and hashes are not compared, this is what detects an outdated
  // file: if the snapshot lists 5, both 4 and 6 are refused.
  if (targets.common.version != listed->second.version) {
    throw Error(what + ": version " + version_text(targets.common.version) +
                " differs from version " + version_text(listed->second.version) +
                " in the snapshot");
  }
  check_not_expired(targets.common, what);
  // Both maps are written together after the last check, so a role found in one is also in the
  // other.
  m_targets.insert_or_assign(name, std::move(targets));
  m_targets_envelopes.insert_or_assign(name, std::move(envelope));
}

void TrustedMetadata::check_targets_signed_for(const std::string& name,
                                               const std::map<std::string, PublicKey>& keys,
                                               const Role& role) const {
  auto envelope = m_targets_envelopes.find(name);
  if (envelope == m_targets_envelopes.end()) throw Error(name + ".json: not trusted yet");
  // Only the signatures are checked again; version and expiry were settled when update_targets()
  // accepted the file.
  verify_threshold(envelope->second, keys, role, name + ".json (as delegated here)");
}

// The pointer stays valid when other roles are added, since map elements do not move; accepting
// the same name again overwrites the object it points to.
const TargetsMeta* TrustedMetadata::targets(const std::string& name) const {
  auto it = m_targets.find(name);
  return it == m_targets.end() ? nullptr : &it->second;
}

void TrustedMetadata::check_not_expired(const Common& common, const std::string& what) const {
  // The expiry second itself already counts as expired: with expires and m_now both 1000, this
  // throws.
  if (common.expires <= m_now) {
    throw Error(what + ": expired at " + common.expires_text);
  }
}

}  // namespace tuf
