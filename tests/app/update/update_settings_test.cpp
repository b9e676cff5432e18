// tests/app/update/update_settings_test.cpp: the UPDATES key: the channel and the switch it sets,
// and what a value of the wrong shape logs and leaves at its default.
#include "app/update/update_settings.h"

#include "support/log_capture.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace app {
namespace {

using Json = nlohmann::ordered_json;
using ::testing::ElementsAreArray;

// Feeds small JSON configurations to update_settings and compares the channel, the switch and the
// log records that come out. Without a second argument the checks are on unless ENABLED is false;
// with the path of the absent trusted root they are off whatever the configuration says, and only
// the log tells the cases apart. LogCapture collects the records of a single call, so the expected
// lists state their number and order as well as their text. The last test limits how much of a
// wrong value reaches the log.
TEST(UpdateSettings, ReadsChannelAndSwitchAndReportsWrongShapes) {
  struct Case {
    std::string name;
    std::string config;  // the document's text
    std::optional<std::string> channel;
    bool enabled;
    std::vector<std::string> log;  // each record, "level text"
  };
  const std::string no_channel =
      "error Konfiguration: UPDATES.CHANNEL ist {}, erlaubt sind \"a\", \"b\", \"rc\" und "
      "null; es gelten nur Releases.";
  // Works on a copy, since replace changes the string in place and the template serves several
  // rows. The value is given as JSON text with its quotes, so the number 1 and the text "1" would
  // read differently in the log.
  auto bad_channel = [&](const std::string& shown) {
    std::string line = no_channel;
    return line.replace(line.find("{}"), 2, shown);
  };
  auto bad_enabled = [](const std::string& shown) {
    return "error Konfiguration: UPDATES.ENABLED ist " + shown +
           ", erlaubt sind true und false; die Update-Prüfungen bleiben eingeschaltet.";
  };
  auto not_object = [](const std::string& shown) {
    return "error Konfiguration: UPDATES ist kein Objekt, sondern " + shown +
           "; es gelten die Voreinstellungen (nur Releases, Update-Prüfungen eingeschaltet).";
  };
  const std::string off = "info Update-Prüfungen sind abgeschaltet (UPDATES.ENABLED ist false).";
  auto on_channel = [](const std::string& channel) {
    return "info Update-Prüfungen nehmen auch Vorabversionen des Kanals " + channel + ".";
  };
  // Errors come before the info line on the resulting state. A channel is still returned when the
  // checks are off, but then only the switch is logged. Channel names are case-sensitive, and a
  // line break inside a value appears as a backslash and an n, so it cannot begin a record of its
  // own.
  const std::vector<Case> cases = {
      {"absent", R"({})", std::nullopt, true, {}},
      {"empty object", R"({"UPDATES": {}})", std::nullopt, true, {}},
      {"null channel, enabled", R"({"UPDATES": {"CHANNEL": null, "ENABLED": true}})",
       std::nullopt, true, {}},
      {"rc", R"({"UPDATES": {"CHANNEL": "rc"}})", "rc", true, {on_channel("rc")}},
      {"b", R"({"UPDATES": {"CHANNEL": "b"}})", "b", true, {on_channel("b")}},
      {"a", R"({"UPDATES": {"CHANNEL": "a"}})", "a", true, {on_channel("a")}},
      {"switched off", R"({"UPDATES": {"ENABLED": false}})", std::nullopt, false, {off}},
      {"switched off on a channel", R"({"UPDATES": {"CHANNEL": "a", "ENABLED": false}})", "a",
       false, {off}},
      {"not an object", R"({"UPDATES": "rc"})", std::nullopt, true, {not_object("\"rc\"")}},
      {"null", R"({"UPDATES": null})", std::nullopt, true, {not_object("null")}},
      {"a list", R"({"UPDATES": ["rc"]})", std::nullopt, true, {not_object("[\"rc\"]")}},
      {"unknown channel", R"({"UPDATES": {"CHANNEL": "beta"}})", std::nullopt, true,
       {bad_channel("\"beta\"")}},
      {"channel in capitals", R"({"UPDATES": {"CHANNEL": "RC"}})", std::nullopt, true,
       {bad_channel("\"RC\"")}},
      {"channel a number", R"({"UPDATES": {"CHANNEL": 1}})", std::nullopt, true,
       {bad_channel("1")}},
      {"channel with a line break", R"({"UPDATES": {"CHANNEL": "rc\nINFO x"}})", std::nullopt,
       true, {bad_channel("\"rc\\nINFO x\"")}},
      {"switch as text", R"({"UPDATES": {"ENABLED": "false"}})", std::nullopt, true,
       {bad_enabled("\"false\"")}},
      {"switch as a number", R"({"UPDATES": {"ENABLED": 0}})", std::nullopt, true,
       {bad_enabled("0")}},
      {"switch null", R"({"UPDATES": {"ENABLED": null}})", std::nullopt, true,
       {bad_enabled("null")}},
      // Each wrong value falls back alone: a good switch still switches off.
      {"bad channel, switched off", R"({"UPDATES": {"CHANNEL": "x", "ENABLED": false}})",
       std::nullopt, false, {bad_channel("\"x\""), off}},
      {"good channel, bad switch", R"({"UPDATES": {"CHANNEL": "rc", "ENABLED": "no"}})", "rc",
       true, {bad_enabled("\"no\""), on_channel("rc")}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test_support::LogCapture log;
    const UpdateSettings settings = update_settings(Json::parse(c.config));
    EXPECT_EQ(settings.channel, c.channel);
    EXPECT_EQ(settings.enabled, c.enabled);
    // Compares order and count too: for the rows with an empty list, a single stray record is a
    // failure.
    EXPECT_THAT(log.records(), ElementsAreArray(c.log));
  }
}

// A packaged build without a trusted root: no check can succeed, so the checks are off
// unless the configuration switches them on, which is an ERROR naming the missing root.
TEST(UpdateSettings, ABuildWithoutTrustedRootChecksForNoUpdate) {
  // There is no field for the switch here, because the result must be off in every row.
  struct Case {
    std::string name;
    std::string config;
    std::optional<std::string> channel;
    std::vector<std::string> log;
  };
  const std::string root = "/opt/Quillhold/root.json";
  const std::string off_info = "info Update-Prüfungen sind abgeschaltet: dieser Build trägt "
                               "keine vertrauenswürdigen Root-Metadaten (" + root + ").";
  const std::string asked_error =
      "error Konfiguration: UPDATES.ENABLED ist true, aber dieser Build trägt keine "
      "vertrauenswürdigen Root-Metadaten (" + root + " fehlt); die Update-Prüfungen bleiben "
      "abgeschaltet.";
  // ENABLED true gets the error alone, since it already says that the checks stay off. The text
  // "true" is a wrong shape and falls back to the default, so it logs its own error and then the
  // same info line as an absent key. An explicit false gets the ordinary message, without a word
  // about the root.
  const std::vector<Case> cases = {
      {"absent", R"({})", std::nullopt, {off_info}},
      {"empty object", R"({"UPDATES": {}})", std::nullopt, {off_info}},
      {"a channel alone", R"({"UPDATES": {"CHANNEL": "rc"}})", "rc", {off_info}},
      {"switched on", R"({"UPDATES": {"ENABLED": true}})", std::nullopt, {asked_error}},
      {"switched off", R"({"UPDATES": {"ENABLED": false}})", std::nullopt,
       {"info Update-Prüfungen sind abgeschaltet (UPDATES.ENABLED ist false)."}},
      {"switch as text", R"({"UPDATES": {"ENABLED": "true"}})", std::nullopt,
       {"error Konfiguration: UPDATES.ENABLED ist \"true\", erlaubt sind true und false; die "
        "Update-Prüfungen bleiben abgeschaltet.",
        off_info}},
      {"not an object", R"({"UPDATES": 1})", std::nullopt,
       {"error Konfiguration: UPDATES ist kein Objekt, sondern 1; es gelten die "
        "Voreinstellungen (nur Releases, Update-Prüfungen abgeschaltet).",
        off_info}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test_support::LogCapture log;
    // The path given here has to appear unchanged in the expected records.
    const UpdateSettings settings =
        update_settings(Json::parse(c.config), std::filesystem::path(root));
    EXPECT_FALSE(settings.enabled);
    EXPECT_EQ(settings.channel, c.channel);
    EXPECT_THAT(log.records(), ElementsAreArray(c.log));
  }
}

TEST(UpdateSettings, AVeryLongWrongValueIsCutShort) {
  test_support::LogCapture log;
  // nlohmann reads a brace list of pairs that start with a string as an object, so this is an
  // UPDATES object with a CHANNEL of 5000 letters.
  update_settings(Json{{"UPDATES", {{"CHANNEL", std::string(5000, 'x')}}}});
  // Must stop the test on failure, because the next lines index the first record.
  ASSERT_EQ(log.records().size(), 1u);
  // The fixed wording takes about 100 characters, so fewer than 200 are left for the quoted value,
  // whose cut is marked by three dots.
  EXPECT_LT(log.records()[0].size(), 300u);
  EXPECT_THAT(log.records()[0], ::testing::HasSubstr("x..."));
}

}  // namespace
}  // namespace app
