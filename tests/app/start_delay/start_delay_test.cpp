// Tests of the offsets of the first runs and of START_DELAY_MAX_MINUTES.
#include "app/start_delay/start_delay.h"

#include <gtest/gtest.h>

#include <set>

namespace app {
namespace {

using Json = nlohmann::ordered_json;
using std::chrono::seconds;

TEST(StartDelay, OffsetsAreStableInTheWindowAndApartOnOneMachine) {
  EXPECT_EQ(start_offset("PC-BUERO-07", 2, 30), start_offset("pc-buero-07", 2, 30));
  EXPECT_NE(start_offset("pc-buero-07", 0, 30), start_offset("pc-buero-08", 0, 30));
  EXPECT_EQ(start_offset("pc-buero-07", 0, 0), seconds(0));
  std::set<long long> seen;
  for (int host = 0; host < 50; ++host)
    for (std::size_t index = 0; index < 3; ++index) {
      const auto offset = start_offset("pc-" + std::to_string(host), index, 30);
      EXPECT_GE(offset, seconds(0));
      EXPECT_LT(offset, seconds(30 * 60));
      seen.insert(offset.count());
    }
  EXPECT_GT(seen.size(), 140u);
  // A machine's own three records at least a fifth of the window apart.
  for (int host = 0; host < 50; ++host) {
    std::vector<long long> own;
    for (std::size_t index = 0; index < 3; ++index)
      own.push_back(start_offset("pc-" + std::to_string(host), index, 30).count());
    std::sort(own.begin(), own.end());
    EXPECT_GE(own[1] - own[0], 6 * 60 - 1);
    EXPECT_GE(own[2] - own[1], 6 * 60 - 1);
  }
}

TEST(StartDelay, WindowOfTheConfiguration) {
  const std::pair<Json, std::optional<double>> cases[] = {
      {Json::object(), std::nullopt},
      {{{"START_DELAY_MAX_MINUTES", nullptr}}, std::nullopt},
      {{{"START_DELAY_MAX_MINUTES", 0}}, 0},
      {{{"START_DELAY_MAX_MINUTES", 30}}, 30},
      {{{"START_DELAY_MAX_MINUTES", 1440}}, 1440},
      {{{"START_DELAY_MAX_MINUTES", -1}}, std::nullopt},
      {{{"START_DELAY_MAX_MINUTES", 1441}}, std::nullopt},
      {{{"START_DELAY_MAX_MINUTES", "30"}}, std::nullopt},
  };
  for (const auto& [config, minutes] : cases) {
    SCOPED_TRACE(config.dump());
    EXPECT_EQ(start_delay_minutes(config), minutes);
    const bool named = config.contains("START_DELAY_MAX_MINUTES") &&
                       !config["START_DELAY_MAX_MINUTES"].is_null() && !minutes;
    EXPECT_EQ(start_delay_problem(config).has_value(), named);
  }
  EXPECT_EQ(*start_delay_problem(Json{{"START_DELAY_MAX_MINUTES", -1}}),
            "Oberste Ebene der Konfiguration: START_DELAY_MAX_MINUTES -1 liegt nicht zwischen 0 "
            "und 1440 Minuten; die ersten Läufe werden nicht verschoben.");
}

}  // namespace
}  // namespace app
