// tuf/client.cpp: the refresh workflow and the delegation search of the update client.
#include "tuf/client.h"

#include "tuf/delegation.h"
#include "tuf/fetcher.h"
#include "tuf/naming.h"
#include "tuf/store.h"
#include "tuf/target_download.h"
#include "tuf/trusted_metadata.h"

#include <ctime>
#include <fstream>
#include <set>
#include <sstream>

namespace tuf {
namespace {

// Keeps a local set of signed metadata up to date and uses it to find and download targets. A
// refresh starts from the stored root and moves through newer roots, timestamp, snapshot and
// top-level targets in that order, as each step is checked against the ones before it. A search
// then walks the delegations from "targets", loading further roles on demand. Both share the
// trusted metadata, the store and the list of failed roles in Impl; while nothing is trusted, a
// search or download refreshes first.
std::string with_slash(std::string url) {
  if (url.empty() || url.back() != '/') url += '/';
  return url;
}

// Makes a role's signing rule comparable: key ids b and a with threshold 2 become {"a", "b",
// "threshold:2"}. Order and repeats of ids do not matter, but a changed threshold alone makes two
// sets differ. The role must exist in the root, or at() throws.
std::set<std::string> sorted_keyids(const RootMeta& root, const char* role) {
  const Role& listed = root.roles.at(role);
  std::set<std::string> ids(listed.keyids.begin(), listed.keyids.end());
  ids.insert("threshold:" + std::to_string(listed.threshold));
  return ids;
}

// One entry of the search stack: a role and the role whose delegation names it.
struct Visit {
  std::string name;
  std::string delegator;
  Role role;
};

}  // namespace

struct Client::Impl {
  // The fetcher's timeouts are read from the member limits, so limits must stay declared before
  // fetcher.
  Impl(std::filesystem::path metadata_dir, std::string metadata_url, std::string target_url,
       std::filesystem::path target_dir, Limits limits_in, std::filesystem::path download_dir)
      : store(metadata_dir),
        metadata_base_url(with_slash(std::move(metadata_url))),
        target_base_url(with_slash(std::move(target_url))),
        target_dir(std::move(target_dir)),
        download_dir(std::move(download_dir)),
        limits(limits_in),
        fetcher(FetchTimeouts{limits.connect_timeout_seconds, limits.stall_timeout_seconds,
                              limits.metadata_base_seconds, limits.metadata_min_bytes_per_second,
                              limits.target_min_bytes_per_second, limits.deadline}) {}

  MetadataStore store;
  std::string metadata_base_url;
  std::string target_base_url;
  std::filesystem::path target_dir;
  std::filesystem::path download_dir;  // empty: the system's temporary directory
  Limits limits;
  Fetcher fetcher;
  // Null until a refresh succeeds and again after one fails; callers test it to decide whether to
  // refresh.
  std::unique_ptr<TrustedMetadata> trusted;
  std::set<std::string> failed_roles;  // not retried until the next refresh

  std::optional<std::string> download(const std::string& file, std::uint64_t max_bytes) {
    std::string body;
    auto result = fetcher.fetch(metadata_base_url + file, max_bytes,
                                [&](std::string_view chunk) { body.append(chunk); });
    // Only "not found" becomes an empty result, so that the caller can decide whether a missing
    // file is an error.
    if (result == Fetcher::Result::NOT_FOUND) return std::nullopt;
    return body;
  }

  std::string download_required(const std::string& file, std::uint64_t max_bytes) {
    auto body = download(file, max_bytes);
    if (!body) throw Error(metadata_base_url + file + ": not found on the server");
    return *body;
  }

  // Moves forward one version at a time: from root 3 it asks for 4.root.json, then 5.root.json,
  // until the server has no next one or max_root_rotations is used up. Neither ending is an error.
  void rotate_root() {
    for (unsigned step = 0; step < limits.max_root_rotations; ++step) {
      const std::uint64_t next = trusted->root().common.version + 1;
      auto bytes = download(std::to_string(next) + ".root.json", limits.root_max_bytes);
      if (!bytes) return;
      trusted->update_root(*bytes);
      // Saved only after update_root accepted it, and before the next version is requested, so a
      // later failure does not lose the roots already passed.
      store.save("root", *bytes);
    }
  }

  void load_timestamp() {
    if (auto stored = store.load("timestamp")) {
      try {
        trusted->load_stored_timestamp(*stored);
      } catch (const Error&) {
        // A broken or foreign local copy is no reference; the download decides alone.
      }
    }
    std::string bytes = download_required("timestamp.json", limits.timestamp_max_bytes);
    // The download happens even when the stored copy loaded well; the file is rewritten only if
    // update_timestamp returns true.
    if (trusted->update_timestamp(bytes)) store.save("timestamp", bytes);
  }

  void load_snapshot() {
    if (auto stored = store.load("snapshot")) {
      try {
        // Unlike the timestamp, an accepted stored snapshot ends the step without any download.
        trusted->update_snapshot(*stored, true);
        return;
      } catch (const Error&) {
        // Out of date or broken: a fresh copy is fetched and checked against it.
      }
    }
    const MetaFile& listed = trusted->timestamp()->snapshot;
    std::string file = trusted->root().consistent_snapshot
                           ? std::to_string(listed.version) + ".snapshot.json"
                           : "snapshot.json";
    // The length listed in the timestamp caps the download; the configured limit applies only when
    // none is listed.
    std::string bytes = download_required(file, listed.length.value_or(limits.snapshot_max_bytes));
    trusted->update_snapshot(bytes, false);
    store.save("snapshot", bytes);
  }

  // Makes the targets role `name` trusted: the stored copy when it is current, otherwise
  // a download of the version the snapshot lists.
  const TargetsMeta& load_targets(const std::string& name,
                                  const std::map<std::string, PublicKey>& keys, const Role& role) {
    if (const TargetsMeta* known = trusted->targets(name)) {
      // Verified before, perhaps through another delegator: this one's keys decide now.
      trusted->check_targets_signed_for(name, keys, role);
      return *known;
    }
    if (failed_roles.count(name)) {
      // Fails at once, without asking the server again for a role that several delegations may
      // lead to.
      throw Error(metadata_file_name(name) + ": failed earlier in this refresh");
    }
    try {
      if (auto stored = store.load(name)) {
        try {
          trusted->update_targets(*stored, name, keys, role, true);
          return *trusted->targets(name);
        } catch (const Error&) {
          // Stale or broken local copy: fetched again below.
        }
      }
      // The snapshot is searched by the plain role name plus ".json", while the download uses the
      // name from metadata_file_name. With consistent snapshots the listed version goes in front,
      // as in "7." followed by that name.
      auto listed = trusted->snapshot()->meta.find(name + ".json");
      if (listed == trusted->snapshot()->meta.end()) {
        throw Error(metadata_file_name(name) + ": not listed in the snapshot");
      }
      std::string file = trusted->root().consistent_snapshot
                             ? std::to_string(listed->second.version) + "." +
                                   metadata_file_name(name)
                             : metadata_file_name(name);
      std::string bytes =
          download_required(file, listed->second.length.value_or(limits.targets_max_bytes));
      trusted->update_targets(bytes, name, keys, role, false);
      store.save(name, bytes);
    } catch (const Error&) {
      // Remembers the role whether the lookup, the download or the check failed; the next refresh
      // clears the set.
      failed_roles.insert(name);
      throw;
    }
    return *trusted->targets(name);
  }

  void refresh() {
    // Dropped before anything can throw, so a failed refresh never leaves the previous metadata in
    // use.
    trusted.reset();
    failed_roles.clear();
    // One clock reading is handed to the trusted metadata for the whole refresh.
    const std::time_t now = std::time(nullptr);
    auto root_bytes = store.load("root");
    if (!root_bytes) throw Error(store.path_of("root").string() + ": no trusted root");
    auto next = std::make_unique<TrustedMetadata>(*root_bytes, now);
    trusted = std::move(next);
    // Copied before rotate_root, which replaces the root these sets are compared with afterwards.
    const auto timestamp_keys = sorted_keyids(trusted->root(), "timestamp");
    const auto snapshot_keys = sorted_keyids(trusted->root(), "snapshot");
    try {
      rotate_root();
      // Expiry is checked only after the rotation, so an expired stored root can still lead to a
      // current one.
      trusted->check_root_not_expired();
      if (timestamp_keys != sorted_keyids(trusted->root(), "timestamp") ||
          snapshot_keys != sorted_keyids(trusted->root(), "snapshot")) {
        // New keys void the old copies' versions: they may come from a compromised key.
        store.remove("timestamp");
        store.remove("snapshot");
      }
      load_timestamp();
      load_snapshot();
      const RootMeta& root = trusted->root();
      load_targets("targets", root.keys, root.roles.at("targets"));
    } catch (...) {
      // A partly finished chain is discarded; files already saved stay in the store for the next
      // attempt.
      trusted.reset();
      throw;
    }
  }

  // Depth-first search in delegation order: the first role that lists the path wins. An empty
  // result means that no visited role lists it, which includes stopping at max_delegated_roles. A
  // role that cannot be loaded ends the search with its exception.
  std::optional<TargetInfo> search(const std::string& path) {
    if (!trusted) refresh();
    std::vector<Visit> stack{{"targets", "root", trusted->root().roles.at("targets")}};
    std::set<std::string> visited;
    while (!stack.empty() && visited.size() < limits.max_delegated_roles) {
      Visit visit = std::move(stack.back());
      stack.pop_back();
      // A role reached twice is examined once, which also ends delegation cycles.
      if (!visited.insert(visit.name).second) continue;
      // The delegator was loaded, and has delegations, before its children were pushed, so both
      // pointers are set here.
      const auto& keys = visit.delegator == "root"
                             ? trusted->root().keys
                             : trusted->targets(visit.delegator)->delegations->keys;
      const TargetsMeta& targets = load_targets(visit.name, keys, visit.role);
      if (auto found = targets.targets.find(path); found != targets.targets.end()) {
        return found->second;
      }
      if (!targets.delegations) continue;
      std::vector<Visit> children;
      for (RoleForTarget& child : roles_for_target(*targets.delegations, path)) {
        children.push_back({child.name, visit.name, child.role});
        if (child.terminating) {
          // Nothing beyond a matching terminating delegation may answer for this path.
          stack.clear();
          break;
        }
      }
      // Pushed in reverse so that the first delegation is popped first. With matches A, B
      // (terminating) and C, the older entries are dropped and C is never added; B is pushed, then
      // A, and A is visited next.
      stack.insert(stack.end(), children.rbegin(), children.rend());
    }
    return std::nullopt;
  }
};

Client::Client(std::filesystem::path metadata_dir, std::string metadata_base_url,
               std::string target_base_url, std::filesystem::path target_dir, Limits limits,
               std::filesystem::path download_dir)
    : m_impl(std::make_unique<Impl>(std::move(metadata_dir), std::move(metadata_base_url),
                                    std::move(target_base_url), std::move(target_dir), limits,
                                    std::move(download_dir))) {}

Client::~Client() = default;

void Client::initialize(const std::filesystem::path& metadata_dir,
                        const std::filesystem::path& root_file) {
  std::ifstream in(root_file, std::ios::binary);
  if (!in) throw Error(root_file.string() + ": cannot read the trusted root");
  std::ostringstream content;
  content << in.rdbuf();
  const std::string bytes = content.str();
  try {
    // Built only for its checks: the constructor throws on a root it does not accept, before the
    // metadata directory is created or written.
    TrustedMetadata check(bytes, std::time(nullptr));
  } catch (const Error&) {
    std::throw_with_nested(Error(root_file.string() + ": not a valid trusted root"));
  }
  std::error_code error;
  std::filesystem::create_directories(metadata_dir, error);
  if (error) throw Error(metadata_dir.string() + ": cannot create: " + error.message());
  MetadataStore(metadata_dir).save("root", bytes);
}

void Client::refresh() { m_impl->refresh(); }

std::optional<TargetInfo> Client::find_target(const std::string& path) {
  return m_impl->search(path);
}

std::vector<TargetInfo> Client::top_level_targets() {
  if (!m_impl->trusted) m_impl->refresh();
  std::vector<TargetInfo> result;
  // Lists the top-level role alone; targets of delegated roles are not included.
  for (const auto& [path, info] : m_impl->trusted->targets("targets")->targets) {
    result.push_back(info);
  }
  return result;
}

std::optional<std::filesystem::path> Client::find_cached_target(const TargetInfo& info) const {
  return cached_target(m_impl->target_dir, info);
}

std::filesystem::path Client::download_target(const TargetInfo& info,
                                              const ProgressCallback& progress) {
  // Needed even when info is at hand, because the root's consistent_snapshot setting is passed to
  // the download.
  if (!m_impl->trusted) m_impl->refresh();
  const std::filesystem::path download_dir = m_impl->download_dir.empty()
                                                 ? std::filesystem::temp_directory_path()
                                                 : m_impl->download_dir;
  return fetch_target(m_impl->fetcher, m_impl->target_base_url,
                      m_impl->trusted->root().consistent_snapshot, m_impl->target_dir,
                      download_dir, info, progress);
}

void Client::remove_partial_downloads(const std::filesystem::path& download_dir) {
  remove_temporary_downloads(download_dir);
}

}  // namespace tuf
