// app/update_settings.cpp: reading UPDATES, with every value of the wrong shape reported and
// replaced by its default.
#include "app/update_settings.h"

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

void read_enabled(const Json& updates, UpdateSettings& settings) {
  auto it = updates.find("ENABLED");
  if (it == updates.end()) return;
  if (it->is_boolean()) {
    settings.enabled = it->get<bool>();
    return;
  }
  logging::service().error(
      "Konfiguration: UPDATES.ENABLED ist {}, erlaubt sind true und false; die "
      "Update-Prüfungen bleiben eingeschaltet.",
      shown(*it));
}

}  // namespace

UpdateSettings update_settings(const Json& config) {
  UpdateSettings settings;
  auto it = config.find("UPDATES");
  if (it == config.end()) return settings;
  if (!it->is_object()) {
    logging::service().error(
        "Konfiguration: UPDATES ist kein Objekt, sondern {}; es gelten die Voreinstellungen "
        "(nur Releases, Update-Prüfungen eingeschaltet).",
        shown(*it));
    return settings;
  }
  read_channel(*it, settings);
  read_enabled(*it, settings);
  if (!settings.enabled)
    logging::service().info("Update-Prüfungen sind abgeschaltet (UPDATES.ENABLED ist false).");
  else if (settings.channel)
    logging::service().info("Update-Prüfungen nehmen auch Vorabversionen des Kanals {}.",
                            *settings.channel);
  return settings;
}

}  // namespace app
