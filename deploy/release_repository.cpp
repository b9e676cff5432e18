// deploy/release_repository.cpp: creating, extending, re-keying and renewing the update
// repository.
#include "release_repository.h"

#include "release_archive.h"

#include "tuf/hashing.h"
#include "tuf/signer.h"
#include "files/temp_file.h"
#include "update/rollout.h"
#include "update/version.h"

#include <algorithm>
#include <ctime>
#include <fstream>
#include <iomanip>
#include <sstream>
#include <stdexcept>

#include <fcntl.h>
#include <unistd.h>

namespace release {
namespace {

using Json = nlohmann::ordered_json;

// Taken from update/rollout.h instead of being spelled out again, so the key written into a
// target's custom data is the one that header defines. It is a std::string because it serves as a
// JSON key below.
const std::string ROLLOUT(update::ROLLOUT_KEY);
// status warns when the timestamp expires within this many days.
constexpr std::time_t TIMESTAMP_WARNING_DAYS = 2;

// Clients offer a release with any other share to no installation.
void check_rollout(int percent) {
  // Both ends are allowed: 0 and 100 pass, -1 and 101 throw.
  if (percent < 0 || percent > 100)
    throw std::runtime_error("rollout " + std::to_string(percent) +
                             " is not a percentage from 0 to 100");
}

// Days from signing to expiry, used where neither create()'s argument nor keys/settings.json gives
// another period. The keys of this map are also the role names that create() accepts in its
// expiry_days argument.
const std::map<std::string, int> DEFAULT_EXPIRY_DAYS = {
    {"root", 365}, {"targets", 90}, {"snapshot", 30}, {"timestamp", 7}};

// Gives the form TUF metadata uses for "expires", such as 2030-01-31T08:00:00Z: 20 characters and
// the terminator, which fit the buffer. parse_utc() reads the same form back, so the two format
// strings must stay alike.
std::string utc_text(std::time_t when) {
  std::tm tm{};
  gmtime_r(&when, &tm);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return text;
}

std::time_t parse_utc(const std::string& text) {
  std::tm tm{};
  std::istringstream in(text);
  in >> std::get_time(&tm, "%Y-%m-%dT%H:%M:%SZ");
  if (in.fail()) throw std::runtime_error("malformed expiry time \"" + text + "\"");
  // timegm() takes the fields as UTC. mktime() would read them in the machine's time zone and
  // shift each expiry by its offset.
  return timegm(&tm);
}

std::string read_file(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  // Only a failed open throws here; an empty file comes back as an empty string.
  if (!in) throw std::runtime_error(file.string() + ": cannot read");
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A private key file: created with mode 0600 before any byte is written, never replaced.
void write_private_key(const std::filesystem::path& file, const std::string& pem) {
  int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) throw std::runtime_error(file.string() + ": cannot create the key file");
  // A short write counts as a failure, since part of a PEM is no usable key. The result is kept
  // rather than thrown at once so that the descriptor is closed on either path.
  const bool written = ::write(fd, pem.data(), pem.size()) == static_cast<ssize_t>(pem.size());
  const bool closed = ::close(fd) == 0;
  if (!written || !closed) throw std::runtime_error(file.string() + ": cannot write the key file");
}

// Indexes count from 0 but file names from 1: role "root" with index 0 gives keys/root-1.pem.
std::filesystem::path key_file(const std::filesystem::path& dir, const std::string& role,
                               std::size_t index) {
  return dir / "keys" / (role + "-" + std::to_string(index + 1) + ".pem");
}

std::vector<tuf::SigningKey> read_keys(const std::filesystem::path& dir, const std::string& role) {
  std::vector<tuf::SigningKey> keys;
  for (std::size_t i = 0;; ++i) {
    auto file = key_file(dir, role, i);
    if (!std::filesystem::exists(file)) break;
    keys.push_back(tuf::SigningKey::from_private_pem(tuf::KeyType::ED25519, read_file(file)));
  }
  // A role without keys is an error here, before anything is signed with an empty list of signers.
  if (keys.empty()) throw std::runtime_error("no private key for role " + role + " in " +
                                             (dir / "keys").string());
  return keys;
}

// Writes `keys` as <role>-<n>.new.pem, until install_new_keys() puts them in place, so
// that a failure halfway leaves the old keys usable.
void write_new_keys(const std::filesystem::path& dir, const std::string& role,
                    const std::vector<tuf::SigningKey>& keys) {
  for (std::size_t i = 0; i < keys.size(); ++i) {
    auto file = key_file(dir, role, i);
    file.replace_extension(".new.pem");
    // A file left over from an earlier attempt that failed has to go first, because
    // write_private_key() refuses a name that exists.
    std::filesystem::remove(file);
    write_private_key(file, keys[i].private_pem());
  }
}

std::vector<tuf::SigningKey> generate_keys(int count) {
  std::vector<tuf::SigningKey> keys;
  for (int i = 0; i < count; ++i) keys.push_back(tuf::SigningKey::generate(tuf::KeyType::ED25519));
  return keys;
}

// Replaces the role's key files with the `count` files that write_new_keys() left. The old ones
// are removed first, whatever their number: if three old keys gave way to two new ones by renaming
// alone, the old -3.pem would remain and read_keys() would load it as a current key.
void install_new_keys(const std::filesystem::path& dir, const std::string& role, int count) {
  for (std::size_t i = 0;; ++i) {
    auto old_file = key_file(dir, role, i);
    if (!std::filesystem::exists(old_file)) break;
    std::filesystem::remove(old_file);
  }
  for (int i = 0; i < count; ++i) {
    auto file = key_file(dir, role, static_cast<std::size_t>(i));
    auto fresh = file;
    fresh.replace_extension(".new.pem");
    std::filesystem::rename(fresh, file);
  }
}

// Makes `keys` the role's only keys in the root document: rewrites its keyids, adds the public
// keys and drops the replaced ones. The caller still has to raise the root's version and sign it.
void list_keys(Json& root, const std::string& role, const std::vector<tuf::SigningKey>& keys) {
  Json& listed = root["roles"][role]["keyids"];
  // Keys no role uses any more leave the root's key list.
  std::vector<std::string> old_ids = listed.get<std::vector<std::string>>();
  // The old ids were copied above because this line empties the list they came from. Resetting it
  // before the search below also means that the role's own former use of a key does not count as a
  // use.
  listed = Json::array();
  for (const auto& key : keys) {
    root["keys"][key.keyid()] = key.public_json();
    listed.push_back(key.keyid());
  }
  // A key may serve several roles. If an old id is still listed under another role, its public key
  // must stay, or that role's signatures could no longer be checked.
  for (const auto& id : old_ids) {
    bool used = false;
    for (const auto& [name, other] : root["roles"].items())
      for (const auto& other_id : other["keyids"]) used = used || other_id == id;
    if (!used) root["keys"].erase(id);
  }
}

// Describes one metadata file inside the one that lists it. `bytes` must be exactly what ends up
// on disk, including the final newline, because length and hash are taken over it.
Json meta_entry(const std::string& bytes, std::uint64_t version) {
  return {{"version", version},
          {"length", bytes.size()},
          {"hashes", {{"sha256", tuf::hash_hex("sha256", bytes)}}}};
}

// A rename changes the directory, not the file, so it is sure to survive a power loss only after
// the directory itself has been synced.
void sync_directory(const std::filesystem::path& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) throw std::runtime_error(dir.string() + ": cannot open to sync");
  const bool synced = ::fsync(fd) == 0;
  ::close(fd);
  if (!synced) throw std::runtime_error(dir.string() + ": cannot sync");
}

// Where a signed file goes in the order of writing: versioned files first, which no client
// reads before a newer top-level file names them, then the top-level files from root down
// to timestamp.json, the file through which clients see everything else.
int write_rank(const std::string& file) {
  // For example, "12.targets.json" gets rank 0, "root.json" 1, "targets.json" 2, "snapshot.json" 3
  // and "timestamp.json" 4.
  if (!file.empty() && file[0] >= '0' && file[0] <= '9') return 0;
  const auto& roles = Repository::ROLES;
  for (std::size_t i = 0; i < roles.size(); ++i)
    if (file == roles[i] + ".json") return 1 + static_cast<int>(i);
  // Any other name is a programming error; commit() sorts before it writes, so nothing has reached
  // the disk by then.
  throw std::logic_error("unexpected metadata file " + file);
}

std::string file_hash(const std::filesystem::path& file, const char* algorithm) {
  tuf::Hasher hasher(algorithm);
  std::ifstream in(file, std::ios::binary);
  std::vector<char> buffer(1 << 16);
  // The last read usually comes up short and sets the stream's fail state, yet gcount() still
  // tells how many bytes arrived, so that block is hashed too. A file of 100,000 bytes is read as
  // 65,536 and then 34,464; the next read yields 0 and ends the loop.
  while (in.read(buffer.data(), static_cast<std::streamsize>(buffer.size())) || in.gcount())
    hasher.update(std::string_view(buffer.data(), static_cast<std::size_t>(in.gcount())));
  return hasher.hex_digest();
}

}  // namespace

// The order matters: create() publishes in it, so that each file exists before the next one lists
// its hash; write_rank() derives the order of the renames from it; and renew() passes a renewal
// down along it.
const std::vector<std::string> Repository::ROLES = {"root", "targets", "snapshot", "timestamp"};

// Opens an existing repository and throws if one of the four metadata files is missing or
// malformed. Private keys are not read here but in keys(), when a role first has to sign.
Repository::Repository(std::filesystem::path dir) : m_dir(std::move(dir)) { load(); }

void Repository::load() {
  for (const auto& role : ROLES) {
    auto file = m_dir / "metadata" / (role + ".json");
    // Only the signed part is kept. The old signatures are of no use, as publish() signs the whole
    // document anew.
    m_signed[role] = Json::parse(read_file(file)).at("signed");
  }
  // The defaults go in first, so a role that settings.json does not mention keeps its default
  // period.
  m_expiry_days = DEFAULT_EXPIRY_DAYS;
  auto settings = m_dir / "keys" / "settings.json";
  if (std::filesystem::exists(settings)) {
    const Json stored = Json::parse(read_file(settings));
    for (const auto& [role, days] : stored.at("expiry_days").items())
      m_expiry_days[role] = days.get<int>();
  }
}

// Builds a new repository at version 1 of every role: directories and settings, then the keys,
// which fill the root document, and last the four signed files in one commit.
Repository Repository::create(const std::filesystem::path& dir,
                              const std::map<std::string, int>& thresholds,
                              const std::map<std::string, int>& expiry_days) {
  if (std::filesystem::exists(dir / "metadata" / "root.json"))
    throw std::runtime_error(dir.string() + ": holds a repository already");
  for (const auto& sub : {"metadata", "targets", "keys"})
    std::filesystem::create_directories(dir / sub);
  // Narrowed to mode 0700 before the first private key is written into it.
  std::filesystem::permissions(dir / "keys", std::filesystem::perms::owner_all);
  Repository repo;
  repo.m_dir = dir;
  repo.m_expiry_days = DEFAULT_EXPIRY_DAYS;
  for (const auto& [role, days] : expiry_days) {
    if (!DEFAULT_EXPIRY_DAYS.count(role) || days <= 0)
      throw std::runtime_error("expiry period: unknown role or not a positive number of days: " + role);
    repo.m_expiry_days[role] = days;
  }
  files::write_file_atomically(dir / "keys" / "settings.json",
                             Json{{"expiry_days", repo.m_expiry_days}}.dump(2) + "\n");
  Json root = {{"_type", "root"},  {"spec_version", "1.0.31"}, {"version", 1},
               {"expires", ""},    {"consistent_snapshot", true}, {"keys", Json::object()},
               {"roles", Json::object()}};
  for (const auto& role : ROLES) {
    // A role gets exactly as many keys as its threshold, 1 unless given. With a threshold of 2,
    // two keys are made and both must sign.
    int threshold = thresholds.count(role) ? thresholds.at(role) : 1;
    if (threshold < 1) throw std::runtime_error("threshold of " + role + " must be at least 1");
    root["roles"][role] = {{"keyids", Json::array()}, {"threshold", threshold}};
    auto keys = generate_keys(threshold);
    write_new_keys(dir, role, keys);
    install_new_keys(dir, role, threshold);
    list_keys(root, role, keys);
    // Kept in memory so that publish() below signs with them without reading them back from disk.
    repo.m_keys[role] = std::move(keys);
  }
  // Copied only now that the loop has listed the keys of all four roles in it; keys added to the
  // local document later would not reach the signed one.
  repo.m_signed["root"] = root;
  repo.m_signed["targets"] = {{"_type", "targets"}, {"spec_version", "1.0.31"}, {"version", 1},
                              {"expires", ""}, {"targets", Json::object()}};
  repo.m_signed["snapshot"] = {{"_type", "snapshot"}, {"spec_version", "1.0.31"},
                               {"version", 1}, {"expires", ""}, {"meta", Json::object()}};
  repo.m_signed["timestamp"] = {{"_type", "timestamp"}, {"spec_version", "1.0.31"},
                                {"version", 1}, {"expires", ""}, {"meta", Json::object()}};
  // publish() rather than bump_and_publish(), because these documents already carry version 1. The
  // expiry must be set first, since the signature covers it.
  for (const auto& role : ROLES) {
    repo.refresh_expiry(role);
    repo.publish(role);
  }
  repo.commit();
  return repo;
}

// Counts from now, not from the old expiry: with 7 days the new end is 604,800 seconds ahead. It
// changes the document in memory, so it must come before publish().
void Repository::refresh_expiry(const std::string& role) {
  m_signed[role]["expires"] =
      utc_text(std::time(nullptr) + static_cast<std::time_t>(m_expiry_days.at(role)) * 86400);
}

// Loads a role's private keys on first use and keeps them. An operation therefore needs only the
// keys of the roles it signs: set_rollout() works without the root keys being present.
const std::vector<tuf::SigningKey>& Repository::keys(const std::string& role) {
  auto it = m_keys.find(role);
  if (it == m_keys.end()) it = m_keys.emplace(role, read_keys(m_dir, role)).first;
  return it->second;
}

// Staged bytes win over the file on disk. Otherwise a snapshot published right after new targets
// would list the hash of the targets file that is about to be replaced.
std::string Repository::current_bytes(const std::string& file) const {
  for (const auto& [name, bytes] : m_pending)
    if (name == file) return bytes;
  return read_file(m_dir / "metadata" / file);
}

// Keeps at most one entry per file name, the latest, so that commit() writes and renames each file
// once.
void Repository::stage(const std::string& file, std::string bytes) {
  for (auto& [name, pending] : m_pending)
    if (name == file) {
      pending = std::move(bytes);
      return;
    }
  m_pending.emplace_back(file, std::move(bytes));
}

// Signs the role's current document with its keys and stages it for commit(). Snapshot
// and timestamp first take in the versions they list, as staged or else as on disk.
void Repository::publish(const std::string& role) {
  Json& doc = m_signed[role];
  const auto version = doc["version"].get<std::uint64_t>();
  if (role == "snapshot") {
    doc["meta"]["targets.json"] = meta_entry(
        current_bytes("targets.json"), m_signed["targets"]["version"].get<std::uint64_t>());
  } else if (role == "timestamp") {
    doc["meta"]["snapshot.json"] = meta_entry(
        current_bytes("snapshot.json"), m_signed["snapshot"]["version"].get<std::uint64_t>());
  }
  // Pointers into the vector held by m_keys; they are used up by the signing below, before
  // anything can replace that vector.
  std::vector<const tuf::SigningKey*> signers;
  for (const auto& key : keys(role)) signers.push_back(&key);
  const std::string bytes = tuf::sign_metadata(doc, signers).dump(1) + "\n";
  // Versioned copies are what clients fetch under consistent snapshots. The timestamp has none
  // because clients ask for it by its fixed name, not yet knowing any version.
  if (role != "timestamp") stage(std::to_string(version) + "." + role + ".json", bytes);
  stage(role + ".json", bytes);
}

// Puts every staged file in place: all of them are written beside their final names
// first, and only then renamed, in write_rank() order. A failure before the renames
// leaves the repository as it was.
void Repository::commit() {
  const auto metadata = m_dir / "metadata";
  // Sorted before the temporary files are written, because the renames pair written[i] with
  // m_pending[i] by position.
  std::stable_sort(m_pending.begin(), m_pending.end(), [](const auto& a, const auto& b) {
    return write_rank(a.first) < write_rank(b.first);
  });
  std::vector<files::TempFile> written;
  for (const auto& [name, bytes] : m_pending) {
    written.emplace_back(metadata, "." + name + ".");
    written.back().write(bytes);
    written.back().finish(0644);
  }
  for (std::size_t i = 0; i < m_pending.size(); ++i)
    written[i].move_to(metadata / m_pending[i].first);
  sync_directory(metadata);
  // Cleared only once everything is in place. With nothing staged, as when renew() finds nothing
  // due, the function merely syncs the directory.
  m_pending.clear();
}

// The usual step for a changed role: version 4 becomes 5, the expiry starts afresh, and both
// 5.<role>.json and <role>.json are staged. Version and expiry come before publish() because they
// are part of what is signed.
void Repository::bump_and_publish(const std::string& role) {
  Json& doc = m_signed[role];
  doc["version"] = doc["version"].get<std::uint64_t>() + 1;
  refresh_expiry(role);
  publish(role);
}

std::string Repository::add_release(const std::filesystem::path& tree, const std::string& app_name,
                                    const std::string& version,
                                    const std::vector<std::string>& changes,
                                    std::optional<int> rollout) {
  // Checked before the tree is packed, so that a bad value costs no work and leaves no file
  // behind.
  if (rollout) check_rollout(*rollout);
  if (!update::parse_version(version))
    throw std::runtime_error("\"" + version + "\" is not a version number (6.1, 6.1rc1, ...)");
  // A Linux tree holds "main", a Windows tree "main.exe".
  if (!std::filesystem::is_regular_file(tree / "main") &&
      !std::filesystem::is_regular_file(tree / "main.exe"))
    throw std::runtime_error(tree.string() +
                             ": no \"main\" or \"main.exe\": not a packaged install tree");
  const std::string name = app_name + "-" + version + ".tar.gz";
  const auto staging = m_dir / "targets" / (name + ".partial");
  try {
    pack_release(tree, staging);
    add_archive(staging, name, changes, rollout);
  } catch (...) {
    // The overload with an error code does not throw, so a failed removal cannot take the place of
    // the error being passed on.
    std::error_code ignored;
    std::filesystem::remove(staging, ignored);
    throw;
  }
  // add_archive() has copied the archive to its final names, so the packed original is no longer
  // needed.
  std::filesystem::remove(staging);
  return name;
}

void Repository::add_archive(const std::filesystem::path& archive, const std::string& name,
                             const std::vector<std::string>& changes,
                             std::optional<int> rollout) {
  // Has to come before m_signed is touched: a refused value must not stay in the document and get
  // signed by a later call.
  if (rollout) check_rollout(*rollout);
  const std::string sha256 = file_hash(archive, "sha256");
  const std::string sha512 = file_hash(archive, "sha512");
  const auto length = std::filesystem::file_size(archive);
  Json custom = {{"changes", changes}};
  if (rollout) custom[ROLLOUT] = *rollout;
  // An entry of the same name is replaced whole, including its custom data: adding a release again
  // without a rollout drops the share it had before.
  m_signed["targets"]["targets"][name] = {
      {"length", length},
      {"hashes", {{"sha256", sha256}, {"sha512", sha512}}},
      {"custom", std::move(custom)}};
  bump_and_publish("targets");
  stage_snapshot_and_timestamp();
  // Signed throughout: only now does the archive go in, under both its names, each
  // copied beside and renamed, before the metadata that lists it.
  const auto targets = m_dir / "targets";
  // The name with the hash in front is the one TUF clients request under consistent snapshots; the
  // plain name lies beside it.
  for (const auto& target : {targets / (sha256 + "." + name), targets / name}) {
    // The archive may already lie under one of these names and must not be copied onto itself.
    if (target == archive) continue;
    auto partial = target;
    partial += ".copy";
    std::filesystem::copy_file(archive, partial, std::filesystem::copy_options::overwrite_existing);
    std::filesystem::rename(partial, target);
  }
  commit();
}

// Changes the share in the signed metadata alone; the archive and its hashes stay as they are.
// Moving a release from 10 to 50 percent raises the versions of targets, snapshot and timestamp by
// one each.
void Repository::set_rollout(const std::string& name, int percent) {
  check_rollout(percent);
  Json& listed = m_signed["targets"]["targets"];
  // Must come before the subscript below, which would insert an empty entry for an unknown name.
  if (!listed.contains(name)) throw std::runtime_error("no published release " + name);
  Json& info = listed[name];
  if (!info.contains("custom") || !info["custom"].is_object()) info["custom"] = Json::object();
  info["custom"][ROLLOUT] = percent;
  bump_and_publish("targets");
  stage_snapshot_and_timestamp();
  commit();
}

// The order is fixed: the timestamp lists the hash of the snapshot, so the new snapshot has to be
// staged first. The caller commits.
void Repository::stage_snapshot_and_timestamp() {
  bump_and_publish("snapshot");
  bump_and_publish("timestamp");
}

void Repository::sign_snapshot_and_timestamp() {
  stage_snapshot_and_timestamp();
  commit();
}

// Gives a role new keys, as many as its threshold. The new root is signed first, then the files
// that depend on the role. Rotating "snapshot" yields a new root, snapshot and timestamp but
// leaves targets alone; rotating "root" yields a new root only.
void Repository::rotate_keys(const std::string& role) {
  if (std::find(ROLES.begin(), ROLES.end(), role) == ROLES.end())
    throw std::runtime_error("unknown role \"" + role + "\"");
  Json& root = m_signed["root"];
  const int count = root["roles"][role]["threshold"].get<int>();
  const std::vector<tuf::SigningKey>& outgoing_root = keys("root");
  std::vector<tuf::SigningKey> fresh = generate_keys(count);
  list_keys(root, role, fresh);
  root["version"] = root["version"].get<std::uint64_t>() + 1;
  refresh_expiry("root");
  // The new root carries the threshold of the old root keys and, when the root keys
  // change, of the new ones too, so that clients can follow it from the old root.
  std::vector<const tuf::SigningKey*> signers;
  for (const auto& key : outgoing_root) signers.push_back(&key);
  if (role == "root") {
    for (const auto& key : fresh) signers.push_back(&key);
  }
  // Signed before `fresh` is moved into m_keys, since `signers` points into it.
  const std::string bytes = tuf::sign_metadata(root, signers).dump(1) + "\n";
  const auto version = root["version"].get<std::uint64_t>();
  stage(std::to_string(version) + ".root.json", bytes);
  stage("root.json", bytes);
  // The roles below are signed with the new keys from here on.
  m_keys[role] = std::move(fresh);
  // Targets signed with the old keys would fail against the new root, so they are signed again.
  // The snapshot then has to list the new targets file.
  if (role == "targets") bump_and_publish("targets");
  if (role != "root") stage_snapshot_and_timestamp();
  // The new keys reach the disk before the metadata that names them, and replace the old key files
  // only after commit(). If the commit fails before its renames, the old keys still match the
  // published root.
  write_new_keys(m_dir, role, m_keys[role]);
  commit();
  install_new_keys(m_dir, role, count);
}

// Renews what expires within `days` and returns the renewed roles. If only the snapshot is due,
// snapshot and timestamp are renewed and targets is left alone.
std::vector<std::string> Repository::renew(int days) {
  const std::time_t limit = std::time(nullptr) + static_cast<std::time_t>(days) * 86400;
  std::vector<std::string> renewed;
  bool below = false;  // a role above was renewed, so the ones below must list it
  for (const auto& role : ROLES) {
    // With `days` at 0, only roles that have already expired are due.
    const bool due = parse_utc(m_signed[role]["expires"].get<std::string>()) <= limit;
    if (role == "root") {
      if (due) {
        bump_and_publish("root");
        renewed.push_back(role);
      }
      // A renewed root does not set `below`: the snapshot lists just targets.json and the
      // timestamp just snapshot.json, so neither has to follow a new root.
      continue;
    }
    if (due || below) {
      bump_and_publish(role);
      renewed.push_back(role);
      below = true;
    }
  }
  commit();
  return renewed;
}

// Works from the loaded documents alone and needs no private keys.
std::string Repository::describe() const {
  std::ostringstream out;
  out << "repository " << m_dir.string() << "\n";
  const Json& root = m_signed.at("root");
  for (const auto& role : ROLES) {
    const Json& doc = m_signed.at(role);
    out << role << ": version " << doc["version"] << ", expires "
        << doc["expires"].get<std::string>() << ", threshold "
        << root["roles"][role]["threshold"] << ", keys";
    // The first 16 characters are enough to tell keys apart in a listing.
    for (const auto& id : root["roles"][role]["keyids"])
      out << " " << id.get<std::string>().substr(0, 16);
    out << "\n";
  }
  // Clients refuse metadata whose timestamp has expired; the daily renewal keeps it fresh,
  // so a timestamp this close to its end means that the renewal does not run.
  const std::string timestamp_expires = m_signed.at("timestamp")["expires"].get<std::string>();
  // The limit is 172,800 seconds. For a timestamp that has already expired the difference is
  // negative, so the warning appears then too.
  if (parse_utc(timestamp_expires) - std::time(nullptr) <= TIMESTAMP_WARNING_DAYS * 86400)
    out << "WARNING: the timestamp expires within " << TIMESTAMP_WARNING_DAYS << " days ("
        << timestamp_expires << "): clients refuse every update after that; run "
        << "quillhold-release renew (the daily timer quillhold-release-renew.timer does)\n";
  for (const auto& [name, info] : m_signed.at("targets")["targets"].items()) {
    out << "release " << name << ": " << info["length"] << " bytes";
    // The share is optional: a release added without one has no such field, and the line then says
    // nothing about a rollout.
    if (info.contains("custom") && info["custom"].contains(ROLLOUT))
      out << ", rolled out to " << info["custom"][ROLLOUT].dump()
          << "%";
    if (info.contains("custom") && info["custom"].contains("changes"))
      for (const auto& change : info["custom"]["changes"])
        out << "\n  - " << change.get<std::string>();
    out << "\n";
  }
  return out.str();
}

}  // namespace release
