// update/client.cpp: release selection, the download with its progress, unpacking, and the
// hand-over to the installer.
#include "update/client.h"

#include "update/error.h"
#include "update/unpack.h"
#include "text/printable.h"

#include <chrono>
#include <exception>

namespace update {
namespace {

// Turns a list of repository targets into an installed release in two separate calls. The check
// refreshes the metadata and picks the highest admissible version by parsing target names; the
// download takes that release, fetches its archive, unpacks it beside the archive and passes the
// directory to the installer. Both wrap failures of the metadata client in this namespace's error
// with the cause nested. The file name suffix is shared by building, recognising and shortening
// names, so these must stay in step.
constexpr std::string_view ARCHIVE_SUFFIX = ".tar.gz";

Version parse_current(const std::string& text) {
  auto version = parse_version(text);
  if (!version) throw Error("current version \"" + text + "\" is not a version number");
  return *version;
}

ClientSettings checked(ClientSettings settings) {
  if (settings.metadata_base_url.empty()) throw Error("no metadata base URL");
  if (settings.target_base_url.empty()) throw Error("no target base URL");
  return settings;
}

// Passes progress on at most every 100 ms and always at the end.
class ThrottledProgress {
 public:
  // Keeps a reference to the hook, which must therefore outlive this object.
  explicit ThrottledProgress(const ProgressHook& hook) : m_hook(hook) {}
  void operator()(std::uint64_t downloaded, std::uint64_t expected) {
    if (!m_hook) return;
    auto now = std::chrono::steady_clock::now();
    const bool last = downloaded >= expected;
    // The first call and the final one skip the time test, so a short download is still reported.
    if (!last && m_reported && now - m_last < std::chrono::milliseconds(100)) return;
    m_last = now;
    m_reported = true;
    m_finished = last;
    m_hook(downloaded, expected);
  }
  void finish(std::uint64_t length) {
    // Covers a download that never reported its full length; otherwise the end was already passed
    // on and nothing is repeated.
    if (!m_finished) (*this)(length, length);
  }

 private:
  const ProgressHook& m_hook;
  std::chrono::steady_clock::time_point m_last;
  bool m_reported = false;
  bool m_finished = false;
};

}  // namespace

std::string release_target_name(const std::string& app_name, const std::string& version) {
  return app_name + "-" + version + std::string(ARCHIVE_SUFFIX);
}

std::optional<Release> newest_release(const std::vector<tuf::TargetInfo>& targets,
                                      const std::string& app_name, const Version& current,
                                      const std::optional<std::string>& pre,
                                      const std::function<void(const std::string&)>& debug,
                                      const std::function<bool(const Release&)>& admit) {
  const std::string prefix = app_name + "-";
  std::optional<Release> best;
  for (const tuf::TargetInfo& target : targets) {
    const std::string& path = target.path;
    if (path.size() <= prefix.size() + ARCHIVE_SUFFIX.size() || path.rfind(prefix, 0) != 0 ||
        !path.ends_with(ARCHIVE_SUFFIX))
      continue;
    const std::string text =
        path.substr(prefix.size(), path.size() - prefix.size() - ARCHIVE_SUFFIX.size());
    auto version = parse_version(text);
    if (!version) {
      if (debug) debug("ignoring target " + text::printable(path) + ": not a version number");
      continue;
    }
    if (!channel_admits(pre, *version) || *version <= current) continue;
    if (best && *version <= best->version) continue;
    nlohmann::ordered_json custom =
        target.custom.is_object() ? target.custom : nlohmann::ordered_json::object();
    Release candidate{*version, target, std::move(custom)};
    if (admit && !admit(candidate)) continue;
    best = std::move(candidate);
  }
  return best;
}

// Members are initialised in declaration order: the settings are checked first, then m_current and
// m_tuf read them from m_settings, as the parameter has been moved from.
Client::Client(ClientSettings settings, ClientOptions options)
    : m_settings(checked(std::move(settings))),
      m_options(std::move(options)),
      m_current(parse_current(m_settings.current_version)),
      m_tuf(m_settings.metadata_dir, m_settings.metadata_base_url, m_settings.target_base_url,
            m_settings.target_dir, m_options.limits, m_options.download_dir) {}

std::optional<Release> Client::check_for_updates(const std::optional<std::string>& pre) {
  channel_admits(pre, m_current);  // an unknown channel fails before any request
  std::vector<tuf::TargetInfo> targets;
  try {
    m_tuf.refresh();
    targets = m_tuf.top_level_targets();
  } catch (const tuf::Error&) {
    std::throw_with_nested(Error("update metadata from " + m_settings.metadata_base_url +
                                 " could not be refreshed"));
  }
  return newest_release(targets, m_settings.app_name, m_current, pre, m_options.debug,
                        m_options.admit);
}

void Client::download_and_apply(const Release& release, bool skip_confirmation,
                                const ProgressHook& progress, InstallRequest request,
                                const Installer& installer) {
  if (!skip_confirmation && !(m_options.confirm && m_options.confirm(release))) return;
  const std::string& name = release.target.path;
  ThrottledProgress throttled(progress);
  std::filesystem::path archive;
  try {
    // Passed by reference because a copy would keep its own m_finished, and finish below would
    // then report the end a second time.
    archive = m_tuf.download_target(release.target, std::ref(throttled));
  } catch (const tuf::Error&) {
    std::throw_with_nested(Error("release " + name + " could not be downloaded"));
  }
  throttled.finish(release.target.length);

  // Expects a name ending in the suffix, as newest_release selects: "app-1.2.0.tar.gz" unpacks
  // into "app-1.2.0".
  const std::filesystem::path src_dir =
      archive.parent_path() / name.substr(0, name.size() - ARCHIVE_SUFFIX.size());
  std::error_code error;
  // Files left from an earlier unpacking would otherwise mix with the new release. A directory
  // that does not exist is no error here.
  std::filesystem::remove_all(src_dir, error);
  if (error) throw Error(src_dir.string() + ": cannot remove an earlier unpacked release: " +
                         error.message());
  unpack_archive(archive, src_dir);
  // Source and destination overwrite whatever the caller put in its request; the other fields go
  // through as given.
  request.source = src_dir;
  request.destination = m_settings.install_dir;
  installer(request);
}

}  // namespace update
