// Tests of RETENTION, PRUNE and LOCK_WAIT_MINUTES as the configuration gives them: a value
// that is refused leaves the whole object out and names its key and value; one that is taken
// gives restic's options in restic's order.
#include "app/care_policy.h"

#include "text/notation.h"

#include <gtest/gtest.h>

namespace app {
namespace {

using Json = nlohmann::ordered_json;

// Feeds small JSON records to care_policies and whole configurations to lock_wait_setting, and
// compares the results with tables of cases. A policy comes back as an optional beside a list of
// problems, and the tests look at both, because an empty optional alone does not tell a refused
// object from an absent one. Retention is tried first, then prune, which depends on it, then the
// lock wait, and last check and drill, which need no retention. Messages are searched for a part
// of their text, so the wording around that part may change.
struct Refusal {
  const char* name;
  // The whole value of RETENTION, so that a case can also put an array or an empty object in its
  // place.
  Json value;
  const char* says;
};

// One bad entry drops the whole object: KEEP_WEEKLY 4 beside KEEP_DAILY 0 gives no retention at
// all, not one with the weekly rule alone.
TEST(CarePolicy, RefusedRetentionIsLeftOutWholeAndNamesItsKeyAndValue) {
  // Some numbers sit at the edge of what is taken: 1000001 is refused here while the next test has
  // 1000000 taken, and 8761 is one hour more than 365 days of 24 hours. The messages write values
  // as True or '7', not in JSON's form.
  const Refusal cases[] = {
      {"zero", {{"KEEP_LAST", 0}}, "RETENTION.KEEP_LAST 0 wird nicht angenommen"},
      // As the file gives it: the reader takes a number without a sign as unsigned.
      {"zero as read", Json::parse(R"({"KEEP_LAST": 0})"), "RETENTION.KEEP_LAST 0 wird"},
      {"negative", {{"KEEP_DAILY", -1}}, "RETENTION.KEEP_DAILY -1 wird nicht angenommen"},
      {"fraction", {{"KEEP_LAST", 1.5}}, "RETENTION.KEEP_LAST 1.5 wird nicht angenommen"},
      {"text", {{"KEEP_LAST", "7"}}, "RETENTION.KEEP_LAST '7' wird nicht angenommen"},
      {"too many", {{"KEEP_LAST", 1000001}}, "RETENTION.KEEP_LAST 1000001 wird"},
      {"a truth value", {{"KEEP_WEEKLY", true}}, "RETENTION.KEEP_WEEKLY True wird"},
      {"unknown key", {{"KEEP_LAST", 2}, {"KEEP_DAYS", 7}},
       "RETENTION.KEEP_DAYS ist kein bekannter Schl\xc3\xbcssel"},
      {"a good rule beside a bad one", {{"KEEP_WEEKLY", 4}, {"KEEP_DAILY", 0}},
       "RETENTION.KEEP_DAILY 0"},
      {"empty object", Json::object(), "RETENTION {} nennt keine Regel"},
      {"array", Json::array(), "RETENTION [] wird nicht angenommen"},
      {"interval zero", {{"KEEP_LAST", 2}, {"INTERVAL_HOURS", 0}},
       "RETENTION.INTERVAL_HOURS 0 wird nicht angenommen"},
      {"interval past a year", {{"KEEP_LAST", 2}, {"INTERVAL_HOURS", 8761}},
       "RETENTION.INTERVAL_HOURS 8761"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Json record = {{"REPO_NAME", "Daten"}, {"RETENTION", c.value}};
    const CarePolicies policies = care_policies(RepoRecord(record));
    EXPECT_FALSE(policies.retention);
    // A wrong count ends the test here, since the lines below read problems[0].
    ASSERT_EQ(policies.problems.size(), 1u);
    EXPECT_NE(policies.problems[0].find(c.says), std::string::npos) << policies.problems[0];
    // The same message must also tell the consequence, that no snapshots are removed.
    EXPECT_NE(policies.problems[0].find("f\xc3\xbcr dieses Repository werden keine Snapshots "
                                        "entfernt."),
              std::string::npos)
        << policies.problems[0];
  }
}

// The record names its rules in the order yearly, last, daily, and ordered_json keeps that order.
// The expected order last, daily, yearly therefore cannot come from copying the input.
TEST(CarePolicy, RetentionGivesResticsOptionsInResticsOrder) {
  const Json record = {{"RETENTION",
                        {{"KEEP_YEARLY", 2}, {"KEEP_LAST", 3}, {"KEEP_DAILY", 7.0},
                         {"INTERVAL_HOURS", 0.5}}}};
  const CarePolicies policies = care_policies(RepoRecord(record));
  ASSERT_TRUE(policies.retention);
  EXPECT_TRUE(policies.problems.empty());
  // The 7.0 of the record has to come out as 7, and INTERVAL_HOURS is no part of the arguments.
  EXPECT_EQ(forget_arguments(*policies.retention),
            (std::vector<std::string>{"--keep-last", "3", "--keep-daily", "7", "--keep-yearly",
                                      "2"}));
  EXPECT_EQ(rule_text(*policies.retention), "KEEP_LAST 3, KEEP_DAILY 7, KEEP_YEARLY 2");
  EXPECT_EQ(policies.retention->interval_hours, 0.5);

  // Without INTERVAL_HOURS the interval is 24 hours. The count is the highest one taken.
  const Json daily = {{"RETENTION", {{"KEEP_MONTHLY", 1000000}}}};
  EXPECT_EQ(care_policies(RepoRecord(daily)).retention->interval_hours, 24);
  // Null and absent mean the same: no retention, and nothing to report.
  for (const Json& none : {Json{{"RETENTION", nullptr}}, Json{{"REPO_NAME", "x"}}}) {
    SCOPED_TRACE(none.dump());
    const CarePolicies absent = care_policies(RepoRecord(none));
    EXPECT_FALSE(absent.retention);
    EXPECT_TRUE(absent.problems.empty());
  }
}

// Prune stands only beside a retention that was itself accepted. A retention that is null and one
// that is refused lead to the same message about PRUNE.
TEST(CarePolicy, PruneNeedsItsIntervalAResticSizeAndARetention) {
  const Json rule = {{"KEEP_LAST", 2}};
  struct Case {
    const char* name;
    Json prune;
    // A nullptr here becomes a JSON null, which counts as no RETENTION; the nullptr of max_unused
    // is a plain null pointer.
    Json retention;
    const char* max_unused;  // nullptr: refused
    const char* says;
  };
  // An absent MAX_UNUSED gives "5%". Percentages may have a fraction but no blank and may not pass
  // 100, and the number 5 is refused although the text "5%" would do.
  const Case cases[] = {
      {"default share", {{"INTERVAL_HOURS", 24}}, rule, "5%", ""},
      {"size", {{"INTERVAL_HOURS", 1}, {"MAX_UNUSED", "1G"}}, rule, "1G", ""},
      {"fraction of a percent", {{"INTERVAL_HOURS", 1}, {"MAX_UNUSED", "2.5%"}}, rule, "2.5%", ""},
      {"unlimited", {{"INTERVAL_HOURS", 1}, {"MAX_UNUSED", "unlimited"}}, rule, "unlimited", ""},
      {"over a hundred percent", {{"INTERVAL_HOURS", 1}, {"MAX_UNUSED", "150%"}}, rule, nullptr,
       "PRUNE.MAX_UNUSED '150%'"},
      {"blank inside", {{"INTERVAL_HOURS", 1}, {"MAX_UNUSED", "5 %"}}, rule, nullptr,
       "PRUNE.MAX_UNUSED '5 %'"},
      {"a number", {{"INTERVAL_HOURS", 1}, {"MAX_UNUSED", 5}}, rule, nullptr,
       "PRUNE.MAX_UNUSED 5"},
      {"no interval", Json::object(), rule, nullptr, "PRUNE {} nennt kein INTERVAL_HOURS"},
      {"negative interval", {{"INTERVAL_HOURS", -1}}, rule, nullptr, "PRUNE.INTERVAL_HOURS -1"},
      {"unknown key", {{"INTERVAL_HOURS", 1}, {"KEEP_LAST", 1}}, rule, nullptr,
       "PRUNE.KEEP_LAST ist kein bekannter"},
      {"without a retention", {{"INTERVAL_HOURS", 1}}, nullptr, nullptr,
       "PRUNE ohne g\xc3\xbcltige RETENTION"},
      {"beside a refused retention", {{"INTERVAL_HOURS", 1}}, {{"KEEP_LAST", 0}}, nullptr,
       "PRUNE ohne g\xc3\xbcltige RETENTION"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Json record = {{"RETENTION", c.retention}, {"PRUNE", c.prune}};
    const CarePolicies policies = care_policies(RepoRecord(record));
    // The expected share also chooses the branch: a case with one must be accepted without
    // problems, a case without one must be refused.
    if (c.max_unused) {
      ASSERT_TRUE(policies.prune);
      EXPECT_EQ(policies.prune->max_unused, c.max_unused);
      EXPECT_TRUE(policies.problems.empty());
      continue;
    }
    EXPECT_FALSE(policies.prune);
    // The count is left open because a refused RETENTION adds a problem of its own.
    ASSERT_FALSE(policies.problems.empty());
    // The problem about PRUNE comes after the one about RETENTION, so the last entry is the one to
    // read.
    const std::string& said = policies.problems.back();
    EXPECT_NE(said.find(c.says), std::string::npos) << said;
    EXPECT_NE(said.find("f\xc3\xbcr dieses Repository l\xc3\xa4uft kein prune."), std::string::npos)
        << said;
  }
}

// Minutes are turned into seconds: 0.5 gives 30 and 1440 gives 86400, the longest wait taken. Null
// and absent give a limit of 0 without a problem, a refused value gives 0 with one.
TEST(CarePolicy, LockWaitMinutesFromZeroToADay) {
  struct Case {
    Json value;  // discarded: absent
    long long seconds;
    bool refused;
  };
  const Case cases[] = {{Json::value_t::discarded, 0, false},
                        {nullptr, 0, false},
                        {10, 600, false},
                        {0.5, 30, false},
                        {1440, 86400, false},
                        {1441, 0, true},
                        {-1, 0, true},
                        {"5", 0, true}};
  for (const auto& c : cases) {
    // For the discarded value dump gives "<discarded>", which marks the absent case in the trace.
    SCOPED_TRACE(c.value.dump());
    Json config = {{"LOG_LEVEL", "INFO"}};
    // A discarded value is no JSON value to store, so the key is left out instead.
    if (!c.value.is_discarded()) config["LOCK_WAIT_MINUTES"] = c.value;
    const LockWaitSetting setting = lock_wait_setting(config);
    EXPECT_EQ(setting.limit.count(), c.seconds);
    EXPECT_EQ(setting.problem.has_value(), c.refused);
    if (c.refused) {
      // The value is expected in the form to_notation gives it.
      EXPECT_NE(setting.problem->find("LOCK_WAIT_MINUTES " + text::to_notation(c.value)),
                std::string::npos)
          << *setting.problem;
    }
  }
}

// One table serves both objects, since their refusals follow the same pattern and differ only in
// the key and in the end of the message.
TEST(CarePolicy, RefusedCheckOrDrillIsLeftOutWholeAndNamesItsKeyAndValue) {
  struct Case {
    const char* name;
    const char* key;
    Json value;
    const char* says;
  };
  // The values just past the upper bounds are 257 days, 8761 hours, 1001 files and 100001 for
  // MAX_MB; the next test has 256, 8760, 1000 and 100000 taken. Two cases also pin the allowed
  // range that the message tells.
  const Case cases[] = {
      {"days zero", "CHECK", {{"INTERVAL_HOURS", 24}, {"READ_DATA_DAYS", 0}},
       "CHECK.READ_DATA_DAYS 0 wird nicht angenommen (erlaubt: ganze Zahlen von 1 bis 256)"},
      {"days negative", "CHECK", {{"INTERVAL_HOURS", 24}, {"READ_DATA_DAYS", -1}},
       "CHECK.READ_DATA_DAYS -1"},
      {"days fraction", "CHECK", {{"INTERVAL_HOURS", 24}, {"READ_DATA_DAYS", 1.5}},
       "CHECK.READ_DATA_DAYS 1.5"},
      {"days text", "CHECK", {{"INTERVAL_HOURS", 24}, {"READ_DATA_DAYS", "7"}},
       "CHECK.READ_DATA_DAYS '7'"},
      {"days past restic's groups", "CHECK", {{"INTERVAL_HOURS", 24}, {"READ_DATA_DAYS", 257}},
       "CHECK.READ_DATA_DAYS 257"},
      {"check without interval", "CHECK", {{"READ_DATA_DAYS", 3}},
       "nennt kein INTERVAL_HOURS"},
      {"check interval zero", "CHECK", {{"INTERVAL_HOURS", 0}}, "CHECK.INTERVAL_HOURS 0"},
      {"check interval past a year", "CHECK", {{"INTERVAL_HOURS", 8761}},
       "CHECK.INTERVAL_HOURS 8761"},
      {"check unknown key", "CHECK", {{"INTERVAL_HOURS", 24}, {"READ_DATA", 3}},
       "CHECK.READ_DATA ist kein bekannter Schl\xc3\xbcssel"},
      {"check array", "CHECK", Json::array(), "CHECK [] wird nicht angenommen"},
      {"check truth value", "CHECK", true, "CHECK True wird nicht angenommen"},
      {"check empty", "CHECK", Json::object(), "CHECK {} nennt kein INTERVAL_HOURS"},
      {"files zero", "RESTORE_DRILL", {{"INTERVAL_HOURS", 24}, {"FILES", 0}},
       "RESTORE_DRILL.FILES 0 wird nicht angenommen (erlaubt: ganze Zahlen von 1 bis 1000)"},
      {"files too many", "RESTORE_DRILL", {{"INTERVAL_HOURS", 24}, {"FILES", 1001}},
       "RESTORE_DRILL.FILES 1001"},
      {"size too big", "RESTORE_DRILL", {{"INTERVAL_HOURS", 24}, {"MAX_MB", 100001}},
       "RESTORE_DRILL.MAX_MB 100001"},
      {"size fraction", "RESTORE_DRILL", {{"INTERVAL_HOURS", 24}, {"MAX_MB", 1.5}},
       "RESTORE_DRILL.MAX_MB 1.5"},
      {"drill without interval", "RESTORE_DRILL", {{"FILES", 5}}, "nennt kein INTERVAL_HOURS"},
      {"drill interval negative", "RESTORE_DRILL", {{"INTERVAL_HOURS", -1}},
       "RESTORE_DRILL.INTERVAL_HOURS -1"},
      {"drill unknown key", "RESTORE_DRILL", {{"INTERVAL_HOURS", 1}, {"MAX_GB", 1}},
       "RESTORE_DRILL.MAX_GB ist kein bekannter"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Json record = {{"REPO_NAME", "Daten"}, {c.key, c.value}};
    const CarePolicies policies = care_policies(RepoRecord(record));
    // Each record holds only one of the two keys, so one policy is missing because it was refused
    // and the other because it is absent. Only the refusal may add a problem.
    EXPECT_FALSE(policies.check);
    EXPECT_FALSE(policies.drill);
    ASSERT_EQ(policies.problems.size(), 1u);
    EXPECT_NE(policies.problems[0].find(c.says), std::string::npos) << policies.problems[0];
    // The literal is split before "fung" because f is a hex digit and would otherwise be read as
    // part of the escape \xbc.
    const std::string ends = std::string(c.key) == "CHECK"
                                 ? "; f\xc3\xbcr dieses Repository l\xc3\xa4uft keine Pr\xc3\xbc" "fung."
                                 : "; f\xc3\xbcr dieses Repository l\xc3\xa4uft keine "
                                   "Wiederherstellungsprobe.";
    EXPECT_NE(policies.problems[0].find(ends), std::string::npos) << policies.problems[0];
  }
}

// Neither object needs a RETENTION, unlike PRUNE.
TEST(CarePolicy, CheckAndDrillStandAloneWithTheirDefaults) {
  const Json record = Json::parse(R"({"CHECK": {"INTERVAL_HOURS": 0.5, "READ_DATA_DAYS": 7},
                                      "RESTORE_DRILL": {"INTERVAL_HOURS": 168}})");
  const CarePolicies policies = care_policies(RepoRecord(record));
  EXPECT_TRUE(policies.problems.empty());
  EXPECT_FALSE(policies.retention);
  ASSERT_TRUE(policies.check && policies.drill);
  EXPECT_EQ(policies.check->interval_hours, 0.5);
  EXPECT_EQ(policies.check->read_data_days, 7);
  EXPECT_EQ(policies.drill->interval_hours, 168);
  EXPECT_EQ(policies.drill->files, 20);
  // The default is a whole number of millions of bytes; 100,000,000 is no multiple of 1,048,576,
  // so a megabyte counts as 1,000,000 bytes.
  EXPECT_EQ(policies.drill->max_bytes(), 100'000'000);

  // The upper bounds themselves are taken, and 256.0 counts as the whole number 256.
  const Json bounds = {{"CHECK", {{"INTERVAL_HOURS", 8760}, {"READ_DATA_DAYS", 256.0}}},
                       {"RESTORE_DRILL", {{"INTERVAL_HOURS", 1}, {"FILES", 1000}, {"MAX_MB", 100000}}}};
  const CarePolicies most = care_policies(RepoRecord(bounds));
  ASSERT_TRUE(most.check && most.drill);
  EXPECT_EQ(most.check->read_data_days, 256);
  EXPECT_EQ(most.drill->files, 1000);
  EXPECT_EQ(most.drill->max_mb, 100000);

  // A null inside an accepted object is treated as an absent key: the check stands, with
  // read_data_days empty.
  const Json structure = {{"CHECK", {{"INTERVAL_HOURS", 24}, {"READ_DATA_DAYS", nullptr}}},
                          {"RESTORE_DRILL", nullptr}};
  const CarePolicies plain = care_policies(RepoRecord(structure));
  ASSERT_TRUE(plain.check);
  EXPECT_FALSE(plain.check->read_data_days);
  EXPECT_FALSE(plain.drill);
  EXPECT_TRUE(plain.problems.empty());
}

}  // namespace
}  // namespace app
