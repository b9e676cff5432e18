// app/update/update_settings.cpp: reading UPDATES, with every value of the wrong shape reported and
// replaced by its default.
#include "app/update/update_settings.h"

#include "app/config.h"
#include "logging/logging.h"
#include "text/printable.h"

#include <array>
#include <string_view>

namespace app {
namespace {

constexpr std::array<std::string_view, 3> CHANNELS = {"a", "b", "rc"};
constexpr std::size_t MAX_SHOWN = 60;  // of a wrong value, in the ERROR line

// A value of the configuration as an ERROR line shows it: as JSON, on one line, cut short.
std::string shown(const Json& value) {
  std::string text = value.dump(-1, ' ', false, Json::error_handler_t::replace);
  if (text.size() > MAX_SHOWN) text = text.substr(0, MAX_SHOWN) + "...";
  return text::printable(text);
}

void read_channel(const Json& updates, UpdateSettings& settings) {
  auto it = updates.find("CHANNEL");
  if (it == updates.end() || it->is_null()) return;
  if (it->is_string()) {
    const auto& name = it->get_ref<const std::string&>();
    for (std::string_view channel : CHANNELS)
      if (name == channel) {
        settings.channel = name;
        return;
      }
  }
  logging::service().error(
      "Konfiguration: UPDATES.CHANNEL ist {}, erlaubt sind \"a\", \"b\", \"rc\" und null; es "
      "gelten nur Releases.",
      shown(*it));
}

// Whether UPDATES.ENABLED was given as true or false; nullopt when absent or of the wrong
// shape, which leaves settings.enabled at its default.
std::optional<bool> read_enabled(const Json& updates, UpdateSettings& settings) {
  auto it = updates.find("ENABLED");
  if (it == updates.end()) return std::nullopt;
  if (it->is_boolean()) {
    settings.enabled = it->get<bool>();
    return settings.enabled;
  }
  logging::service().error(
      "Konfiguration: UPDATES.ENABLED ist {}, erlaubt sind true und false; die "
      "Update-Prüfungen bleiben {}.",
      shown(*it), settings.enabled ? "eingeschaltet" : "abgeschaltet");
  return std::nullopt;
}

// A build without a trusted root: checks stay off, and the log says why.
void without_root(std::optional<bool> asked, const std::filesystem::path& root,
                  UpdateSettings& settings) {
  settings.enabled = false;
  if (asked == false) return;  // switched off by the configuration, which says so itself
  if (asked == true)
    logging::service().error(
        "Konfiguration: UPDATES.ENABLED ist true, aber dieser Build trägt keine "
        "vertrauenswürdigen Root-Metadaten ({} fehlt); die Update-Prüfungen bleiben "
        "abgeschaltet.",
        text::printable(root.string()));
  else
    logging::service().info(
        "Update-Prüfungen sind abgeschaltet: dieser Build trägt keine vertrauenswürdigen "
        "Root-Metadaten ({}).",
        text::printable(root.string()));
}

}  // namespace

UpdateSettings update_settings(const Json& config,
                               const std::optional<std::filesystem::path>& missing_root) {
  UpdateSettings settings;
  if (missing_root) settings.enabled = false;
  auto it = config.find("UPDATES");
  if (it == config.end() || !it->is_object()) {
    if (it != config.end())
      logging::service().error(
          "Konfiguration: UPDATES ist kein Objekt, sondern {}; es gelten die Voreinstellungen "
          "(nur Releases, Update-Prüfungen {}).",
          shown(*it), settings.enabled ? "eingeschaltet" : "abgeschaltet");
    if (missing_root) without_root(std::nullopt, *missing_root, settings);
    return settings;
  }
  read_channel(*it, settings);
  const std::optional<bool> asked = read_enabled(*it, settings);
  if (missing_root) {
    without_root(asked, *missing_root, settings);
    if (asked != false) return settings;
  }
  if (!settings.enabled)
    logging::service().info("Update-Prüfungen sind abgeschaltet (UPDATES.ENABLED ist false).");
  else if (settings.channel)
    logging::service().info("Update-Prüfungen nehmen auch Vorabversionen des Kanals {}.",
                            *settings.channel);
  return settings;
}

}  // namespace app
