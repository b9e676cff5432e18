// deploy/release_repository.h: the update repository that releases are published in, as
// the release tool keeps it on disk.
#pragma once

#include "tuf/signer.h"

#include <nlohmann/json.hpp>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace release {

// Layout of a repository directory (only metadata/ and targets/ are served):
//   metadata/   root.json and N.root.json for every root version, timestamp.json,
//               snapshot.json and N.snapshot.json, targets.json and N.targets.json
//   targets/    each release as Name-V.tar.gz and, for consistent snapshots,
//               <sha256>.Name-V.tar.gz
//   keys/       <role>-<n>.pem private ed25519 keys (mode 0600) and settings.json with the
//               expiry periods; never served, never printed
// Each public call changes the signed state completely or not at all: every document is
// signed first (a missing key fails it then), and only then are the new files written
// beside the old ones and renamed into place, timestamp.json last. Not thread-safe; one
// tool run at a time.
class Repository {
 public:
  static const std::vector<std::string> ROLES;  // root, targets, snapshot, timestamp

  // Opens an existing repository. Throws std::runtime_error when it has no root.
  explicit Repository(std::filesystem::path dir);

  // Creates a repository in `dir` (which must hold no metadata yet): `thresholds[role]`
  // fresh ed25519 keys per role (default 1) with that threshold, expiry periods in days
  // per role (defaults: root 365, targets 90, snapshot 30, timestamp 7), version 1 of every
  // role, consistent snapshots, no targets.
  static Repository create(const std::filesystem::path& dir,
                           const std::map<std::string, int>& thresholds,
                           const std::map<std::string, int>& expiry_days);

  // Packs the packaged install tree `tree` as "{app_name}-{version}.tar.gz", lists it in
  // targets with its length, sha256, sha512 and custom {"changes": changes} (and
  // "rollout_percent": rollout when given: the release is offered to that share of the
  // installations), and signs new targets, snapshot and timestamp. Refuses a tree without
  // "main", a version that does not parse and a share outside 0 to 100. Returns the target
  // name.
  std::string add_release(const std::filesystem::path& tree, const std::string& app_name,
                          const std::string& version, const std::vector<std::string>& changes,
                          std::optional<int> rollout = std::nullopt);

  // Publishes the archive file `archive` (packed elsewhere) as the target `name`, as
  // add_release() does after packing.
  void add_archive(const std::filesystem::path& archive, const std::string& name,
                   const std::vector<std::string>& changes,
                   std::optional<int> rollout = std::nullopt);

  // Sets the share of installations the published target `name` is offered to, its custom
  // "rollout_percent", to `percent` (0 to 100), and signs new targets, snapshot and
  // timestamp. Widening adds installations; those that took the release keep it. Refuses a
  // share outside 0 to 100 and a target that is not published.
  void set_rollout(const std::string& name, int percent);

  // New snapshot and timestamp versions, freshly signed.
  void sign_snapshot_and_timestamp();

  // Replaces every key of `role` with fresh ones (as many as its threshold). A new root
  // version lists them, signed by the old and the new root keys; the roles below are
  // signed anew as far as the change requires.
  void rotate_keys(const std::string& role);

  // Re-signs, with a new version and a fresh expiry, every role that expires within
  // `days`, and the roles below it that must list the new version. Returns the roles
  // renewed, top first.
  std::vector<std::string> renew(int days);

  // A human-readable account: per role version, expiry, threshold and key ids; the
  // releases with length and changes; a WARNING line when the timestamp expires within two
  // days. No private key material.
  std::string describe() const;

 private:
  Repository() = default;
  void load();
  const std::vector<tuf::SigningKey>& keys(const std::string& role);  // read once
  std::string current_bytes(const std::string& file) const;  // staged, else on disk
  void stage(const std::string& file, std::string bytes);
  void publish(const std::string& role);  // signs and stages the role's current document
  void bump_and_publish(const std::string& role);
  void stage_snapshot_and_timestamp();
  void commit();  // writes and renames every staged file into metadata/
  void refresh_expiry(const std::string& role);

  std::filesystem::path m_dir;
  std::map<std::string, nlohmann::ordered_json> m_signed;  // each role's "signed" value
  std::map<std::string, int> m_expiry_days;
  std::map<std::string, std::vector<tuf::SigningKey>> m_keys;
  std::vector<std::pair<std::string, std::string>> m_pending;  // metadata file, bytes
};

}  // namespace release
