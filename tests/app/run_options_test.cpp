// Tests of LOW_PRIORITY and USE_FS_SNAPSHOT as read and checked.
#include "app/run_options.h"

#include <gtest/gtest.h>

namespace app {
namespace {

using Json = nlohmann::ordered_json;

TEST(RunOptions, RecordsLowPriorityOverridesTheTopLevels) {
  struct Case {
    Json top, own;
    bool low;
  } cases[] = {
      {nullptr, nullptr, false}, {true, nullptr, true},   {true, false, false},
      {false, true, true},       {"ja", nullptr, false}, {true, 1, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.top.dump() + " " + c.own.dump());
    Json config = Json::object(), record = {{"REPO_NAME", "A"}};
    if (!c.top.is_null()) config["LOW_PRIORITY"] = c.top;
    if (!c.own.is_null()) record["LOW_PRIORITY"] = c.own;
    EXPECT_EQ(low_priority(config, RepoRecord(record)), c.low);
  }
  EXPECT_EQ(*top_run_option_problem(Json{{"LOW_PRIORITY", "ja"}}),
            "Oberste Ebene der Konfiguration: LOW_PRIORITY muss true oder false sein, ist aber "
            "'ja'; restic läuft mit normaler Priorität.");
  EXPECT_FALSE(top_run_option_problem(Json{{"LOW_PRIORITY", true}}));
  EXPECT_FALSE(top_run_option_problem(Json::object()));
}

TEST(RunOptions, ProblemsOfARecord) {
  struct Case {
    Json record;
    Platform platform;
    std::vector<std::string> problems;
  } cases[] = {
      {Json::object(), Platform::linux, {}},
      {{{"USE_FS_SNAPSHOT", true}, {"LOW_PRIORITY", false}}, Platform::windows, {}},
      {{{"USE_FS_SNAPSHOT", true}},
       Platform::linux,
       {"USE_FS_SNAPSHOT (Schattenkopien) gibt es nur unter Windows; das Backup läuft ohne."}},
      {{{"USE_FS_SNAPSHOT", false}}, Platform::linux, {}},
      {{{"USE_FS_SNAPSHOT", "true"}, {"LOW_PRIORITY", 0}},
       Platform::windows,
       {"USE_FS_SNAPSHOT muss true oder false sein, ist aber 'true'; das Backup läuft ohne "
        "Schattenkopie.",
        "LOW_PRIORITY muss true oder false sein, ist aber 0; es gilt der Wert der obersten "
        "Ebene."}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.record.dump());
    EXPECT_EQ(run_option_problems(RepoRecord(c.record), c.platform), c.problems);
    EXPECT_EQ(use_fs_snapshot(RepoRecord(c.record), c.platform),
              c.platform == Platform::windows && c.record.value("USE_FS_SNAPSHOT", Json()) == true);
  }
}

}  // namespace
}  // namespace app
