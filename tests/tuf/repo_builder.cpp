// tests/tuf/repo_builder.cpp: writing signed repositories for the client's tests.
#include "repo_builder.h"

#include "support/file_text.h"
#include "tuf/hashing.h"
#include "tuf/naming.h"

#include <ctime>
#include <fstream>
#include <stdexcept>

namespace tuf_test {
namespace {

// Creates missing parent directories first, since target paths such as "dir/app.bin" may be
// nested.
void write_file(const std::filesystem::path& path, const std::string& bytes) {
  std::filesystem::create_directories(path.parent_path());
  test_support::write_file(path, bytes);
}

// Members shared by the four top-level roles and the delegated ones: version 1, valid for a day.
Json common(const char* type) {
  return {{"_type", type}, {"spec_version", "1.0.31"}, {"version", 1},
          {"expires", expires_in(86400)}};
}

// Without hashes the length is left out too, so a parent pins nothing but the version and altered
// content gets as far as the later checks.
Json file_meta(std::uint64_t version, const std::string& bytes, bool with_hashes) {
  Json meta = {{"version", version}};
  if (with_hashes) {
    meta["length"] = bytes.size();
    meta["hashes"] = {{"sha256", tuf::hash_hex("sha256", bytes)}};
  }
  return meta;
}

}  // namespace

// Negative values give a time in the past. The result is UTC, as the trailing Z says, and its 20
// characters fit the buffer.
std::string expires_in(long seconds) {
  std::time_t when = std::time(nullptr) + seconds;
  std::tm tm{};
  gmtime_r(&when, &tm);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return text;
}

// Builds version 1 of the four top-level roles in memory and creates the directories. No metadata
// is written until publish() and publish_root() are called.
RepoBuilder::RepoBuilder(std::filesystem::path dir, bool consistent_snapshot)
    : m_dir(std::move(dir)), m_consistent(consistent_snapshot) {
  Json root = common("root");
  root["keys"] = Json::object();
  root["roles"] = Json::object();
  root["consistent_snapshot"] = consistent_snapshot;
  // The root document must be in place before the loop, because add_root_key() writes into it.
  m_signed["root"] = root;
  for (const char* role : {"root", "timestamp", "snapshot", "targets"}) {
    m_signed["root"]["roles"][role] = {{"keyids", Json::array()}, {"threshold", 1}};
    const tuf::SigningKey& key = new_key();
    add_root_key(role, key);
    m_signers[role] = {&key};
  }
  m_signed["timestamp"] = common("timestamp");
  m_signed["timestamp"]["meta"] = {{"snapshot.json", {{"version", 1}}}};
  m_signed["snapshot"] = common("snapshot");
  m_signed["snapshot"]["meta"] = Json::object();
  m_signed["targets"] = common("targets");
  m_signed["targets"]["targets"] = Json::object();
  // Registered by hand, since signed_of() registers only the roles it creates itself.
  m_targets_roles.push_back("targets");
  std::filesystem::create_directories(metadata_dir());
  std::filesystem::create_directories(targets_dir());
}

// An unknown name becomes a new, empty targets role that publish() will write and list, so a
// mistyped role name creates a role instead of failing.
Json& RepoBuilder::signed_of(const std::string& role) {
  auto it = m_signed.find(role);
  if (it != m_signed.end()) return it->second;
  Json document = common("targets");
  document["targets"] = Json::object();
  m_targets_roles.push_back(role);
  return m_signed[role] = document;
}

std::vector<const tuf::SigningKey*>& RepoBuilder::signers(const std::string& role) {
  return m_signers[role];
}

const tuf::SigningKey& RepoBuilder::new_key(tuf::KeyType type) {
  // Callers and m_signers keep pointers to these keys, so the container must not move its elements
  // when it grows.
  m_keys.push_back(tuf::SigningKey::generate(type, 2048));
  return m_keys.back();
}

void RepoBuilder::add_root_key(const std::string& role, const tuf::SigningKey& key) {
  Json& root = m_signed["root"];
  root["keys"][key.keyid()] = key.public_json();
  // Appends to the role's keys and leaves the threshold alone; to replace a key, the caller clears
  // the list first.
  root["roles"][role]["keyids"].push_back(key.keyid());
}

void RepoBuilder::add_target(const std::string& path, const std::string& content,
                             const std::string& role, const Json& custom) {
  const std::string digest = tuf::hash_hex("sha256", content);
  Json entry = {{"length", content.size()}, {"hashes", {{"sha256", digest}}}};
  if (!custom.is_null()) entry["custom"] = custom;
  signed_of(role)["targets"][path] = entry;
  write_file(targets_dir() / path, content);
  // A consistent repository gets the content under both names, the plain one and the one with the
  // digest before the file name.
  if (m_consistent) {
    std::filesystem::path file(path);
    write_file(targets_dir() / file.parent_path() / (digest + "." + file.filename().string()),
               content);
  }
}

void RepoBuilder::delegate(const std::string& from, const std::string& name,
                           const Json& selector, bool terminating,
                           const std::vector<const tuf::SigningKey*>& keys, int threshold) {
  Json& delegator = signed_of(from);
  if (!delegator.contains("delegations")) {
    delegator["delegations"] = {{"keys", Json::object()}, {"roles", Json::array()}};
  }
  Json role = {{"name", name}, {"keyids", Json::array()}, {"threshold", threshold},
               {"terminating", terminating}};
  for (const tuf::SigningKey* key : keys) {
    delegator["delegations"]["keys"][key->keyid()] = key->public_json();
    role["keyids"].push_back(key->keyid());
  }
  // Merges the caller's members, such as "paths", into the role entry.
  role.update(selector);
  delegator["delegations"]["roles"].push_back(role);
  // Called for its side effect: it registers the new role for publish(). It may insert a document,
  // and the delegator reference is not used after it.
  signed_of(name);
  m_signers[name] = keys;
}

// Creates 2^bit_length roles whose hexadecimal suffixes are padded to equal width. For bit_length
// 5 the largest is 31, or 1f, so the width is 2 and the names run from prefix-00 to prefix-1f.
// Existing delegations of the role are replaced.
void RepoBuilder::delegate_bins(const std::string& from, const std::string& prefix,
                                int bit_length, const tuf::SigningKey& key) {
  signed_of(from)["delegations"] = {
      {"keys", {{key.keyid(), key.public_json()}}},
      {"succinct_roles",
       {{"keyids", {key.keyid()}}, {"threshold", 1}, {"bit_length", bit_length},
        {"name_prefix", prefix}}}};
  char text[16];
  int largest = (1 << bit_length) - 1;
  int width = std::snprintf(text, sizeof text, "%x", largest);
  for (int bin = 0; bin <= largest; ++bin) {
    std::snprintf(text, sizeof text, "%0*x", width, bin);
    std::string name = prefix + "-" + text;
    signed_of(name);
    m_signers[name] = {&key};
  }
}

// Signs anew on each call, and some signature schemes are randomised. publish() therefore hashes
// the very string it writes instead of calling this twice.
std::string RepoBuilder::bytes_of(const std::string& role) {
  return tuf::sign_metadata(m_signed.at(role), m_signers[role]).dump(1);
}

void RepoBuilder::write_role(const std::string& role, std::uint64_t version,
                             const std::string& bytes) {
  const std::string name = tuf::metadata_file_name(role);
  // The version only selects the file name and is not checked against the content, which lets
  // tests write mismatching files. The timestamp never gets a versioned name.
  if (role == "root" || (m_consistent && role != "timestamp")) {
    write_file(metadata_dir() / (std::to_string(version) + "." + name), bytes);
  }
  write_file(metadata_dir() / name, bytes);
}

// Works from the leaves up, because each parent lists the version and possibly the hash of
// finished child files: targets roles, then snapshot, then timestamp. The root is left to
// publish_root().
void RepoBuilder::publish() {
  Json& snapshot_meta = m_signed["snapshot"]["meta"];
  for (const std::string& role : m_targets_roles) {
    const std::string bytes = bytes_of(role);
    const std::uint64_t version = m_signed[role]["version"].get<std::uint64_t>();
    write_role(role, version, bytes);
    snapshot_meta[role + ".json"] = file_meta(version, bytes, list_hashes);
  }
  const std::string snapshot = bytes_of("snapshot");
  const std::uint64_t snapshot_version = m_signed["snapshot"]["version"].get<std::uint64_t>();
  write_role("snapshot", snapshot_version, snapshot);
  m_signed["timestamp"]["meta"]["snapshot.json"] =
      file_meta(snapshot_version, snapshot, list_hashes);
  write_role("timestamp", m_signed["timestamp"]["version"].get<std::uint64_t>(),
             bytes_of("timestamp"));
}

void RepoBuilder::publish_root() {
  write_role("root", m_signed["root"]["version"].get<std::uint64_t>(), bytes_of("root"));
}

void RepoBuilder::bump(const std::string& role) {
  // at() throws for an unknown role, where signed_of() would create one. The change stays in
  // memory until the next publish.
  Json& version = m_signed.at(role)["version"];
  version = version.get<std::uint64_t>() + 1;
}

}  // namespace tuf_test
