// update/client.h: the software-update client: finds the newest release above the running
// version in a TUF repository, downloads and verifies it, unpacks it and calls an installer.
#pragma once

#include "update/installer.h"
#include "update/version.h"

#include "tuf/client.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace update {

// The eight values a client is built from.
struct ClientSettings {
  std::string app_name;  // releases are the targets "{app_name}-{version}.tar.gz"
  std::filesystem::path install_dir;
  std::string current_version;
  std::filesystem::path metadata_dir;  // must hold a trusted root.json
  std::string metadata_base_url;
  std::filesystem::path target_dir;
  std::string target_base_url;
  // The metadata is refreshed on every check whatever this says; it is kept so that the
  // caller's choice is visible where the client is built.
  bool refresh_required = false;
};

// A release offered by the repository.
struct Release {
  Version version;
  tuf::TargetInfo target;         // the archive as the top-level targets role lists it
  nlohmann::ordered_json custom;  // the version's custom metadata; an empty object if none
};

// Called as the archive arrives: bytes so far and bytes in all. At most about ten times a
// second, and always once at the end (also when the archive was cached already).
using ProgressHook = std::function<void(std::uint64_t downloaded, std::uint64_t expected)>;

struct ClientOptions {
  tuf::Limits limits;
  // Where the archive is written while it arrives, until it has been verified and moved
  // into the target directory: a directory of the caller's that only this client uses
  // meanwhile. Empty: the system's temporary directory.
  std::filesystem::path download_dir;
  // Told, with a sentence in English, about each target that looks like a release but
  // whose version does not parse; may be empty.
  std::function<void(const std::string&)> debug;
  // Asked before installing when the confirmation is not skipped; may be empty, which
  // declines.
  std::function<bool(const Release&)> confirm;
  // Whether this installation may take a release (a staged rollout, update/rollout.h);
  // may be empty, which admits every release.
  std::function<bool(const Release&)> admit;
};

// Built anew for every check, used from one thread, dropped after it. Two clients must not
// work on the same directories at the same time (callers hold a lockfile::Lock on a file in the update cache).
class Client {
 public:
  // Throws update::Error when a base URL is empty or the current version does not parse.
  explicit Client(ClientSettings settings, ClientOptions options = {});

  // Refreshes the metadata and returns the newest release above the current version that
  // `pre` admits (see channel_admits) and the options' `admit` lets this installation take,
  // or nullopt. Throws update::Error with the TUF
  // client's failure nested, or std::invalid_argument for an unknown channel.
  std::optional<Release> check_for_updates(const std::optional<std::string>& pre);

  // Downloads `release` into the target directory (verified by length and hashes), unpacks
  // it into a fresh directory beside it and calls `installer` with `request`, its source set
  // to that directory and its destination to the install directory (the caller chooses
  // purge, keep and options). When the confirmation is not skipped and declined, nothing is
  // downloaded. Throws update::Error; whatever the installer throws passes through unchanged.
  void download_and_apply(const Release& release, bool skip_confirmation,
                          const ProgressHook& progress, InstallRequest request,
                          const Installer& installer);

 private:
  ClientSettings m_settings;
  ClientOptions m_options;
  Version m_current;
  tuf::Client m_tuf;
};

// The target path of a release: "{app_name}-{version}.tar.gz".
std::string release_target_name(const std::string& app_name, const std::string& version);

// The newest of `targets` that is a release of `app_name` above `current`, admitted by
// `pre` and by `admit` (empty: every release); targets named like a release whose version
// does not parse are reported to `debug`. When `admit` refuses the newest, an older
// release above `current` that it admits is the answer. `admit` is asked only about
// releases newer than the best found so far.
std::optional<Release> newest_release(const std::vector<tuf::TargetInfo>& targets,
                                      const std::string& app_name, const Version& current,
                                      const std::optional<std::string>& pre,
                                      const std::function<void(const std::string&)>& debug,
                                      const std::function<bool(const Release&)>& admit = {});

}  // namespace update
