// app/update/pre_install_check.cpp: the self-test before installing, the bad version and the tidy
// release cache, with the log lines an administrator reads.
#include "app/update/pre_install_check.h"

#include "app/update/bad_version.h"
#include "app/update/release_cache.h"
#include "app/update/self_test.h"
#include "logging/logging.h"

#include <fmt/format.h>

namespace app {
namespace {

// A record that cannot be read is reported and taken as none: a version it named is then
// checked again before it is installed, which rejects it again if it is still bad.
std::optional<BadVersion> bad_version(const Settings& s) {
  try {
    return read_bad_version(s.UPDATE_CACHE_DIR / BAD_VERSION_FILE_NAME);
  } catch (const std::exception& error) {
    logging::service().error("Die verworfene Version ist unbekannt: {}", error.what());
    return std::nullopt;
  }
}

}  // namespace

std::optional<BadVersion> holding_bad_version(const Settings& s,
                                              const std::filesystem::path& config_file) {
  auto bad = bad_version(s);
  if (bad && !still_holds_back(*bad, std::chrono::system_clock::now(), config_digest(config_file)))
    return std::nullopt;
  return bad;
}

void tidy_release_cache(const Settings& s, const std::filesystem::path& config_file) {
  const auto removed = remove_stale_releases(s.TARGET_DIR, std::string(APP_VERSION),
                                             holding_bad_version(s, config_file));
  for (const auto& name : removed)
    logging::service().debug("Nicht mehr benötigt und entfernt: {}",
                             (s.TARGET_DIR / name).string());
}

bool held_back_as_bad(const Settings& s, const std::string& version,
                      const std::filesystem::path& config_file) {
  const auto bad = holding_bad_version(s, config_file);
  if (may_try_version(bad, version)) return false;
  if (bad->kind == BadKind::failed_check)
    logging::service().debug(
        "Update auf {} wird nicht versucht: Version {} hat die Prüfung nicht bestanden ({}); sie "
        "wird wieder geprüft, sobald sich {} ändert, sonst nach {} Stunden.",
        version, bad->version, bad->reason, config_file.string(), FAILED_CHECK_RETRY.count());
  else
    logging::service().debug(
        "Update auf {} wird nicht versucht: Version {} wurde verworfen ({}); erst eine neuere "
        "Version wird wieder geprüft.",
        version, bad->version, bad->reason);
  return true;
}

bool passes_pre_install_check(const Settings& s, const std::string& version,
                              const std::filesystem::path& tree, std::chrono::milliseconds timeout,
                              const AlertHook& alert, const std::filesystem::path& config_file) {
  logging::service().info("Version {} wird vor der Installation geprüft.", version);
  const auto failure = self_test_failure(program_file(tree, s.PLATFORM), version, timeout);
  if (!failure) return true;
  logging::service().error("Update auf {} verworfen: {}", version, *failure);
  record_bad_version(s.UPDATE_CACHE_DIR / BAD_VERSION_FILE_NAME, version, *failure,
                     std::chrono::system_clock::now(), BadKind::failed_check,
                     config_digest(config_file));
  remove_release(s.TARGET_DIR, version);
  if (alert)
    alert(fmt::format("Update auf {} verworfen", version),
          fmt::format("Die neue Version {} hat die Prüfung vor der Installation nicht bestanden: "
                      "{}.\nSie wird nicht installiert. Sie wird wieder geprüft, sobald sich {} "
                      "ändert, sonst nach {} Stunden, und eine neuere Version wie gewohnt. "
                      "Version {} läuft weiter.\n",
                      version, *failure, config_file.string(), FAILED_CHECK_RETRY.count(),
                      APP_VERSION));
  return false;
}

}  // namespace app
