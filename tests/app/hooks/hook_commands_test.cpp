// Tests of RUN_BEFORE, RUN_AFTER and HOOK_TIMEOUT_MINUTES as read, and of the commands'
// environment.
#include "app/hooks/hook_commands.h"

#include <gtest/gtest.h>

namespace app {
namespace {

using Json = nlohmann::ordered_json;

// Checks the exact message for each malformed record, or none where nullptr stands beside it. An
// absent key, a null and an empty list all count as "no commands". Indexes in the messages start
// at 0, so RUN_AFTER[1] is the second command and RUN_BEFORE[0][1] the first command's first
// argument.
TEST(HookCommands, ShapeProblemsNameTheElement) {
  // The braces decide the JSON shape: a list whose elements are all pairs starting with a string
  // becomes an object. {{"/bin/echo", 5}} would be such a list, so that case spells out
  // Json::array.
  const std::pair<Json, const char*> cases[] = {
      {Json::object(), nullptr},
      {{{"RUN_BEFORE", nullptr}, {"RUN_AFTER", Json::array()}}, nullptr},
      {{{"RUN_BEFORE", {{"/usr/bin/pg_dump", "-f", ""}}}}, nullptr},
      {{{"RUN_BEFORE", "/usr/bin/pg_dump"}},
       "RUN_BEFORE muss eine Liste von Befehlen sein, ist aber '/usr/bin/pg_dump'."},
      {{{"RUN_AFTER", {{"/bin/true"}, Json::array()}}},
       "RUN_AFTER[1] muss ein Befehl sein (eine Liste aus Programm und Argumenten), ist aber []."},
      {{{"RUN_BEFORE", Json::array({Json::array({"/bin/echo", 5})})}},
       "RUN_BEFORE[0][1] muss Text sein, ist aber 5."},
      {{{"RUN_BEFORE", {{""}}}}, "RUN_BEFORE[0][0] muss nicht-leerer Text sein, ist aber ''."},
  };
  for (const auto& [record, problem] : cases) {
    SCOPED_TRACE(record.dump());
    const auto found = hook_problem(RepoRecord(record));
    // Both ways of saying "no problem", an empty optional and nullptr, become "none", so a
    // mismatch prints as two texts.
    EXPECT_EQ(found.value_or("none"), problem ? problem : "none");
  }
}

TEST(HookCommands, CommandsAndTimeOut) {
  // The outer list stays an array because {"/bin/b"} has one element; were it a pair too,
  // RUN_BEFORE would turn into an object.
  const Json record = {{"RUN_BEFORE", {{"/bin/a", "x y"}, {"/bin/b"}}},
                       {"HOOK_TIMEOUT_MINUTES", 2.5}};
  const RepoRecord repo(record);
  EXPECT_EQ(hook_commands(repo, HookStage::before),
            (std::vector<HookCommand>{{"/bin/a", "x y"}, {"/bin/b"}}));
  // RUN_AFTER is absent, which gives an empty list; commands in one stage are enough for
  // has_hook_commands.
  EXPECT_TRUE(hook_commands(repo, HookStage::after).empty());
  EXPECT_TRUE(has_hook_commands(repo));
  EXPECT_EQ(hook_timeout_minutes(repo), 2.5);
  // Both limits are inclusive: 1 and 1440 are kept, while 0, 1441 and the text "5" fall back to
  // 60.
  const std::pair<Json, double> timeouts[] = {
      {nullptr, 60}, {1, 1}, {1440, 1440}, {0, 60}, {1441, 60}, {"5", 60}};
  for (const auto& [value, minutes] : timeouts) {
    SCOPED_TRACE(value.dump());
    const Json with = {{"HOOK_TIMEOUT_MINUTES", value}};
    EXPECT_EQ(hook_timeout_minutes(RepoRecord(with)), minutes);
    // Null also yields 60 but is no problem, as it counts as not set. That leaves 0, 1441 and "5"
    // to be reported.
    EXPECT_EQ(hook_timeout_problem(RepoRecord(with)).has_value(),
              !value.is_null() && value != 1 && value != 1440);
  }
  const Json zero = {{"HOOK_TIMEOUT_MINUTES", 0}};
  EXPECT_EQ(*hook_timeout_problem(RepoRecord(zero)),
            "HOOK_TIMEOUT_MINUTES 0 liegt nicht zwischen 1 und 1440 Minuten; es gelten 60 Minuten.");
}

// The record's secrets never reach a command; after a run it learns how the run ended.
TEST(HookCommands, EnvironmentWithoutSecretsAndWithTheRunsEnd) {
  const Json record = {{"REPO_NAME", "Büro"}};
  const process::Environment base = {{"PATH", "/bin"},
                                     {"RESTIC_PASSWORD", "pw"},
                                     {"AWS_ACCESS_KEY_ID", "id"},
                                     {"AWS_SECRET_ACCESS_KEY", "secret"},
                                     {"RESTIC_REST_USERNAME", "u"},
                                     {"RESTIC_REST_PASSWORD", "rp"}};
  // Without an outcome, as before a run, only the repository's name is added to what remains of
  // base.
  EXPECT_EQ(hook_environment(base, RepoRecord(record)),
            (process::Environment{{"PATH", "/bin"}, {"QUILLHOLD_REPO_NAME", "Büro"}}));
  RunOutcome outcome;
  outcome.result = RunResult::incomplete;
  outcome.exit_status = 3;
  outcome.summary = Json{{"message_type", "summary"}, {"snapshot_id", "0badc0de"}};
  EXPECT_EQ(hook_environment(base, RepoRecord(record), &outcome),
            (process::Environment{{"PATH", "/bin"},
                                  {"QUILLHOLD_EXIT_STATUS", "3"},
                                  {"QUILLHOLD_REPO_NAME", "Büro"},
                                  {"QUILLHOLD_RESULT", "incomplete"},
                                  {"QUILLHOLD_SNAPSHOT_ID", "0badc0de"}}));
  // With neither exit status nor summary set, their variables are left out rather than passed
  // empty, and no_summary is reported to the command as "failed".
  RunOutcome failed;
  failed.result = RunResult::no_summary;
  EXPECT_EQ(hook_environment({}, RepoRecord(record), &failed),
            (process::Environment{{"QUILLHOLD_REPO_NAME", "Büro"}, {"QUILLHOLD_RESULT", "failed"}}));
}

}  // namespace
}  // namespace app
