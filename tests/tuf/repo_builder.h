// tests/tuf/repo_builder.h: signed TUF repositories on disk, made with our own signer.
#pragma once

#include "tuf/signer.h"

#include <nlohmann/json.hpp>

#include <deque>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace tuf_test {

using Json = nlohmann::ordered_json;

// "YYYY-MM-DDTHH:MM:SSZ" for now + `seconds` (negative for the past).
std::string expires_in(long seconds);

// A repository under dir/metadata and dir/targets. Starts with one ed25519 key per
// top-level role, version 1 everywhere, expiry a day ahead, no targets. Tests edit the
// "signed" documents and signer lists directly, then publish().
class RepoBuilder {
 public:
  RepoBuilder(std::filesystem::path dir, bool consistent_snapshot);

  // The "signed" value of a role; a delegated role's document is created on first use.
  Json& signed_of(const std::string& role);
  std::vector<const tuf::SigningKey*>& signers(const std::string& role);
  const tuf::SigningKey& new_key(tuf::KeyType type = tuf::KeyType::ED25519);
  // Makes `key` a key of top-level `role` in root (keys and keyids); does not sign with it.
  void add_root_key(const std::string& role, const tuf::SigningKey& key);

  // Writes the target file (hash-prefixed too with consistent snapshots) and lists it.
  void add_target(const std::string& path, const std::string& content,
                  const std::string& role = "targets", const Json& custom = nullptr);
  // Delegates from `from` to `name`; `selector` is {"paths": [...]} or
  // {"path_hash_prefixes": [...]}. The new role is signed by `keys`.
  void delegate(const std::string& from, const std::string& name, const Json& selector,
                bool terminating, const std::vector<const tuf::SigningKey*>& keys,
                int threshold = 1);
  // Succinct hash-bin delegation from `from` with `bit_length` bits, signed by `key`.
  void delegate_bins(const std::string& from, const std::string& prefix, int bit_length,
                     const tuf::SigningKey& key);

  // The signed document of `role` as bytes (pretty-printed, not canonical).
  std::string bytes_of(const std::string& role);
  // Writes `bytes` under the file names clients use for `role` at `version`.
  void write_role(const std::string& role, std::uint64_t version, const std::string& bytes);
  // Signs and writes every targets role, then the snapshot listing them (with length and
  // sha256), then the timestamp listing the snapshot. Root is written by publish_root().
  void publish();
  void publish_root();
  // Increments the version of `role`.
  void bump(const std::string& role);

  // Whether snapshot and timestamp list lengths and sha256 hashes besides versions.
  bool list_hashes = true;

  const std::filesystem::path& dir() const { return m_dir; }
  std::filesystem::path metadata_dir() const { return m_dir / "metadata"; }
  std::filesystem::path targets_dir() const { return m_dir / "targets"; }

 private:
  std::filesystem::path m_dir;
  bool m_consistent;
  std::deque<tuf::SigningKey> m_keys;
  std::map<std::string, Json> m_signed;
  std::map<std::string, std::vector<const tuf::SigningKey*>> m_signers;
  std::vector<std::string> m_targets_roles;  // "targets" and delegated roles, in order made
};

}  // namespace tuf_test
