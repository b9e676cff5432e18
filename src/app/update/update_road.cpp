// app/update/update_road.cpp: the update check's policy: held back, due, checked, kept.
#include "app/update/update_road.h"

#include "app/update/probation.h"
#include "app/update/update_attempt.h"
#include "logging/logging.h"

#include <optional>

namespace app {
namespace {

// A record that cannot be read is reported and taken as none: the next attempt replaces it.
std::optional<UpdateAttempt> last_attempt(const std::filesystem::path& file) {
  try {
    return read_attempt(file);
  } catch (const std::exception& error) {
    logging::service().error("Der letzte Update-Versuch ist unbekannt: {}", error.what());
    return std::nullopt;
  }
}

// Whether the check goes on to install `version`; says why when it does not.
bool attempt_due(const std::optional<UpdateAttempt>& last, const std::string& version,
                 bool at_startup, std::chrono::system_clock::time_point now) {
  const auto minutes = [](auto duration) {
    return std::chrono::duration_cast<std::chrono::minutes>(duration).count();
  };
  switch (decide_attempt(last, version, at_startup, now)) {
    case AttemptDecision::install:
      return true;
    case AttemptDecision::not_taken:
      logging::service().error("Update auf {} nicht übernommen", version);
      logging::service().info(
          "Das Update auf {} wurde vor {} Minuten installiert, die alte Version läuft aber "
          "weiter; die geplanten Prüfungen versuchen es in {} Minuten wieder.",
          version, minutes(now - last->at), minutes(attempt_backoff(last->count)));
      return false;
    case AttemptDecision::wait:
      logging::service().info(
          "Update auf {}: {} Versuch(e) nicht übernommen; der nächste folgt {} Minuten nach "
          "dem letzten, in {} Minuten.",
          version, last->count, minutes(attempt_backoff(last->count)),
          minutes(last->at + attempt_backoff(last->count) - now));
      return false;
  }
  return true;
}

class RoadOffer : public UpdatePolicy::Offer {
 public:
  RoadOffer(const UpdateRoad& road, const Settings& settings, std::string version)
      : m_road(road),
        m_settings(settings),
        m_version(std::move(version)),
        m_attempt_file(settings.UPDATE_CACHE_DIR / ATTEMPT_FILE_NAME),
        m_last(last_attempt(m_attempt_file)) {}

  bool held_back() override { return held_back_as_bad(m_settings, m_version, m_road.config_file); }

  bool due(bool at_startup) override {
    return attempt_due(m_last, m_version, at_startup, std::chrono::system_clock::now());
  }

  void install(const std::filesystem::path& tree, const std::function<void()>& install) override {
    if (!passes_pre_install_check(m_settings, m_version, tree, m_road.self_test_timeout,
                                  m_road.alert, m_road.config_file))
      return;
    // Recorded before the installer ends the process: whether the new version then runs
    // shows only at the next start, which finds this record.
    record_attempt(m_attempt_file, m_last, m_version, std::chrono::system_clock::now());
    logging::service().info("Version {} wird installiert.", m_version);
    install_on_probation(m_settings, m_version, install);
  }

 private:
  const UpdateRoad& m_road;
  const Settings& m_settings;
  const std::string m_version;
  const std::filesystem::path m_attempt_file;
  const std::optional<UpdateAttempt> m_last;
};

}  // namespace

void UpdateRoad::tidy(const Settings& settings) { tidy_release_cache(settings, config_file); }

std::unique_ptr<UpdatePolicy::Offer> UpdateRoad::offer(const Settings& settings,
                                                       const std::string& version) {
  return std::make_unique<RoadOffer>(*this, settings, version);
}

}  // namespace app
