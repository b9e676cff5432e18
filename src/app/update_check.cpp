// app/update_check.cpp: the update check: directories, trusted root, the update client,
// the list of changes, the download progress and the installer.
#include "app/update_check.h"

#include "app/config.h"
#include "text/notation.h"
#include "lockfile/lockfile.h"
#include "logging/logging.h"
#include "text/printable.h"
#include "update/client.h"
#include "update/rollout.h"

#include <fmt/format.h>

#include <stdexcept>

namespace app {
namespace {

const std::filesystem::path INSTALLATION_ID_FILE_NAME = "installation_id";

class UpdateError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

void make_directory(const std::filesystem::path& dir) {
  std::error_code error;
  std::filesystem::create_directories(dir, error);
  if (error)
    throw UpdateError("Verzeichnis " + dir.string() + " kann nicht angelegt werden: " +
                      error.message());
}

void copy_trusted_root(const Settings& s) {
  std::error_code error;
  if (std::filesystem::exists(std::filesystem::symlink_status(s.TRUSTED_ROOT_DST, error)))
    return;
  std::filesystem::copy_file(s.TRUSTED_ROOT_SRC, s.TRUSTED_ROOT_DST, error);
  if (error)
    throw UpdateError("Vertrauenswürdige Root-Metadaten " + s.TRUSTED_ROOT_SRC.string() +
                      " können nicht nach " + s.TRUSTED_ROOT_DST.string() +
                      " kopiert werden: " + error.message());
  logging::service().info("Trusted root metadata copied to cache.");
}

update::ClientSettings client_settings(const Settings& s) {
  if (!s.METADATA_BASE_URL || !s.TARGET_BASE_URL) {
    if (s.UPDATE_HOST.empty() && !s.ON_MAC)
      throw UpdateError(
          "Kein Update-Server eingestellt (QUILLHOLD_UPDATE_HOST beim Bauen oder in der "
          "Umgebung)");
    throw UpdateError("Für dieses System gibt es keine Update-Adressen");
  }
  return {std::string(APP_NAME), s.INSTALL_DIR,        std::string(APP_VERSION),
          s.METADATA_DIR,        *s.METADATA_BASE_URL, s.TARGET_DIR,
          *s.TARGET_BASE_URL,    false};
}

void print_changes(const nlohmann::ordered_json& custom) {
  if (custom.empty()) return;
  std::string lines = "changes in this update:\n";
  auto changes = custom.find("changes");
  // An entry is the server's text: shown on one line, control characters escaped.
  if (changes != custom.end() && changes->is_array())
    for (const auto& entry : *changes) lines += "\t- " + text::printable(display(entry)) + "\n";
  logging::out(lines);
}

UpdateContext process_context(const install::System& system, std::chrono::seconds budget) {
  return {settings(), platform_installer(system), std::chrono::steady_clock::now() + budget};
}

}  // namespace

bool search_for_update(const install::System& system,
                       const std::optional<std::string>& channel, UpdatePolicy* policy) {
  UpdateContext context = process_context(system, SCHEDULED_UPDATE_BUDGET);
  context.channel = channel;
  context.policy = policy;
  return search_for_update(context);
}

bool search_for_update(const UpdateContext& context) {
  const Settings& s = context.settings;
  for (const auto& dir : {s.INSTALL_DIR, s.METADATA_DIR, s.TARGET_DIR}) make_directory(dir);
  // Threads of this service and other processes alike: each acquisition opens the file anew.
  auto lock = lockfile::Lock::try_acquire(s.UPDATE_CACHE_DIR / UPDATE_LOCK_FILE_NAME);
  if (!lock) {
    logging::service().debug(
        "Eine andere Update-Prüfung läuft gerade; diese wird übersprungen.");
    return false;
  }
  // Under the lock no download of another check is under way: a temporary file of one is
  // what a check left that did not live to finish it.
  tuf::Client::remove_partial_downloads(s.UPDATE_CACHE_DIR);
  if (context.policy) context.policy->tidy(s);
  copy_trusted_root(s);
  update(context, context.channel, true);
  return true;
}

void update(const install::System& system, std::optional<std::string> pre,
            bool skip_confirmation) {
  update(process_context(system, SCHEDULED_UPDATE_BUDGET), pre, skip_confirmation);
}

void update(const UpdateContext& context, const std::optional<std::string>& pre,
            bool skip_confirmation) {
  update::ClientOptions options;
  options.limits.deadline = context.deadline;
  // In the cache, beside the target directory: the update check's lock covers it, and a
  // download that does not finish is found there at the next check.
  options.download_dir = context.settings.UPDATE_CACHE_DIR;
  options.debug = [](const std::string& line) { logging::service().debug("{}", line); };
  // The id is drawn once per installation and kept with the cache, so that the share a
  // release is rolled out to only ever grows by the installations it adds.
  options.admit = update::rollout_admission(
      [file = context.settings.UPDATE_CACHE_DIR / INSTALLATION_ID_FILE_NAME,
       debug = options.debug] { return update::installation_id(file, debug); },
      options.debug);
  update::Client client(client_settings(context.settings), options);
  auto release = client.check_for_updates(pre);
  if (!release) return;
  const std::string version = release->version.text;
  const auto offer =
      context.policy ? context.policy->offer(context.settings, version) : nullptr;
  // A version held back is found at every check: only DEBUG says so.
  if (offer && offer->held_back()) return;
  logging::service().info("Neue Version {} gefunden (laufende Version {}).", version, APP_VERSION);
  if (offer && !offer->due(context.at_startup)) return;
  print_changes(release->custom);
  if (!context.installer) throw UpdateError("Für dieses System gibt es keinen Installer");
  install::Request request;
  request.purge = false;
  request.keep = std::nullopt;
  request.options = {{"log_file_name", "install.log"}};
  const install::Installer installer = [&](const install::Request& handed) {
    if (offer)
      offer->install(handed.source, [&] { context.installer(handed); });
    else
      context.installer(handed);
  };
  client.download_and_apply(*release, skip_confirmation, progress_hook, request, installer);
}

install::Installer platform_installer(const install::System& system) {
  if (settings().ON_LINUX) return install::linux_installer(system);
  if (settings().ON_WINDOWS) return install::windows_installer(system);
  return {};
}

void progress_hook(std::uint64_t bytes_downloaded, std::uint64_t bytes_expected) {
  if (bytes_expected == 0) return;
  const double percent =
      static_cast<double>(bytes_downloaded) / static_cast<double>(bytes_expected) * 100;
  std::string text = fmt::format("\r{:.1f}%", percent);
  if (percent >= 100) text += "\n";
  logging::out(text);
}

}  // namespace app
