// Tests of the alerts on a clock the test moves: the overdue alarm's times and reminders, a
// machine that was off, the state file's faults, and the limits and start-up findings.
#include "app/monitor/alerts.h"

#include "app/config.h"
#include "app/monitor/health.h"
#include "app/monitor/status_export.h"
#include "app/state_store.h"
#include "scheduler/manual_time.h"
#include "smtp/test_mail_server.h"
#include "support/log_capture.h"
#include "support/scratch_dir.h"

#include <gtest/gtest.h>

#include <stdlib.h>

#include <cmath>
#include <fstream>
#include <iterator>
#include <thread>

namespace app {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using test_support::LogCapture;

Json mail_config(int port) {
  return {{"MAIL",
           {{"SMTP_SERVER", "localhost"},
            {"SMTP_PORT", port},
            {"SENDER", "quillhold@example.test"},
            {"DESTINATION", "admin@example.test"},
            {"USERNAME", test_mail::USER},
            {"PASSWORD", test_mail::PASSWORD}}}};
}

Json repo(double interval = 60) {
  return {{"REPO_NAME", "Büro"},     {"REPO_URL", "/srv/repo"},    {"REPO_BACKEND", "LOCAL"},
          {"RESTIC_PASSWORD", "pw"}, {"RESTIC_PACK_SIZE", "16"},   {"FILES_TO_BACKUP", "/d"},
          {"EXCLUDE_FILES", ""},     {"BACKUP_INTERVAL", interval}};
}

RunOutcome outcome(RunResult result, TimePoint ended) {
  RunOutcome o;
  o.result = result;
  o.exit_status = made_backup(result) ? 0 : 1;
  o.started = o.ended = ended;
  if (!made_backup(result)) o.failure = "restic endete mit Status 1, schwerer Fehler";
  return o;
}

class AlertsTimes : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { server = std::make_unique<test_mail::TrustedServer>(); }
  static void TearDownTestSuite() { server.reset(); }

  AlertsTimes() : m_start(time->now()) {
    config = {
        {"LOG_LEVEL", "INFO"}, {"REPOSITORIES", Json::array({repo()})}, {"ALERTS", Json::object()}};
    config.update(mail_config(server->port()));
    mail = mail_settings(config);
    m_mark = server->events().size();
  }

  TimePoint wall() const { return WALL_START + (time->now() - m_start); }

  // The owner of the records' health with the alerts as its subscriber, and `also`.
  std::unique_ptr<Health> alerts(std::shared_ptr<HealthSubscriber> also = {}) {
    records = configured_records(config);
    std::vector<std::shared_ptr<HealthSubscriber>> subscribers{
        std::make_shared<Alerts>(mail, "testhost")};
    if (also) subscribers.push_back(std::move(also));
    return std::make_unique<Health>(config, records, std::move(subscribers),
                                    std::make_shared<StateFile>(m_dir / "state.json"), time,
                                    [this] { return wall(); });
  }

  // The subjects of the mails since the mark, once `n` have arrived.
  std::vector<std::string> subjects(std::size_t n) const {
    std::vector<std::string> out;
    for (const auto& mail : test_mail::of_kind(server->closed_sessions_since(m_mark, n), "DATA"))
      out.push_back(mail["subject"]);
    return out;
  }

  static inline const TimePoint WALL_START = TimePoint(std::chrono::hours(24 * 365 * 57));
  static inline std::unique_ptr<test_mail::TrustedServer> server;
  std::shared_ptr<scheduler::ManualTime> time = std::make_shared<scheduler::ManualTime>();
  scheduler::Clock::time_point m_start;
  test_support::ScratchDir m_dir;
  Json config;
  Records records;  // of config, as the last alerts() found them
  MailSettings mail;
  std::size_t m_mark = 0;
};

const std::string OVERDUE = "Backup überfällig: Büro";

// The care's mails: a failed forget begins a streak (one mail, a reminder a day later, a new
// streak after a care that went through); seven days without a forget that went through, waits
// for a lock included, make the care overdue, mailed once a day.
TEST_F(AlertsTimes, CareFailuresOncePerStreakAndOverdueAfterSevenDays) {
  records = configured_records(config);
  TimePoint now = WALL_START;
  CareAlerts alerts(mail, "testhost", std::make_shared<StateStore>(m_dir / "state.json"),
                    [&now] { return now; });
  const TimePoint forgot = WALL_START + std::chrono::hours(26);
  const auto outcome = [&](CareResult result, std::optional<TimePoint> last_forget) {
    CareOutcome o;
    o.result = result;
    o.cared_since = WALL_START;
    o.last_forget = last_forget;
    if (result == CareResult::failed) {
      o.failure = "restic forget endete mit Status 1, schwerer Fehler";
      o.stderr_tail = {"Fatal: Repository kaputt"};
    }
    return o;
  };
  const std::pair<std::chrono::hours, CareOutcome> steps[] = {
      {std::chrono::hours(0), outcome(CareResult::failed, std::nullopt)},    // begins: mail
      {std::chrono::hours(1), outcome(CareResult::failed, std::nullopt)},
      {std::chrono::hours(25), outcome(CareResult::failed, std::nullopt)},   // reminder: mail
      {std::chrono::hours(26), outcome(CareResult::done, forgot)},           // ends it
      {std::chrono::hours(27), outcome(CareResult::failed, forgot)},         // again: mail
      {std::chrono::hours(26 + 24 * 7 + 1), outcome(CareResult::waited, forgot)},  // overdue: mail
      {std::chrono::hours(26 + 24 * 7 + 3), outcome(CareResult::waited, forgot)},
      {std::chrono::hours(26 + 24 * 8 + 2), outcome(CareResult::waited, forgot)},  // reminder: mail
  };
  for (const auto& [at, care] : steps) {
    now = WALL_START + at;
    alerts.care_ended(0, records[0].repo, care);
  }
  const std::string failed = "Aufr\xc3\xa4umen fehlgeschlagen: B\xc3\xbcro";
  const std::string overdue = "Aufr\xc3\xa4umen \xc3\xbc" "berf\xc3\xa4llig: B\xc3\xbcro";
  EXPECT_EQ(subjects(5), (std::vector<std::string>{failed, failed, failed, overdue, overdue}));
  const auto sent = test_mail::of_kind(server->closed_sessions_since(m_mark, 5), "DATA");
  ASSERT_EQ(sent.size(), 5u);
  EXPECT_NE(sent[0]["body"].get<std::string>().find("    Fatal: Repository kaputt\n"),
            std::string::npos)
      << sent[0]["body"];
}

// A failed check or drill begins a streak of its own (one mail, a reminder a day later, a new
// streak after one that passed); a drill with nothing to compare and lock waits change
// nothing, and neither touches the forget's streak.
TEST_F(AlertsTimes, CheckAndDrillFailuresOncePerStreakEach) {
  records = configured_records(config);
  TimePoint now = WALL_START;
  CareAlerts alerts(mail, "testhost", std::make_shared<StateStore>(m_dir / "state.json"),
                    [&now] { return now; });
  const auto outcome = [](CareStep step, CareResult result) {
    CareOutcome o;
    o.step = step;
    o.result = result;
    o.cared_since = WALL_START;
    if (result == CareResult::failed) {
      o.failure = step == CareStep::check ? "restic check endete mit Status 1, schwerer Fehler"
                                          : "1 von 3 Dateien stimmen nicht mit dem Snapshot "
                                            "f78541bf \xc3\xbc" "berein";
      o.stderr_tail = {"Fatal: repository contains errors"};
      if (step == CareStep::drill) o.files = {"/d/f50.bin weicht ab (Snapshot sha256 aa, Datei sha256 bb)"};
    }
    return o;
  };
  using C = CareStep;
  using R = CareResult;
  const std::tuple<int, CareStep, CareResult> steps[] = {
      {0, C::check, R::failed},   // begins: mail
      {0, C::drill, R::failed},   // its own streak: mail
      {1, C::check, R::failed},
      {2, C::drill, R::nothing},  // neither
      {3, C::drill, R::waited},
      {23, C::drill, R::failed},  // within the day of the drill's first mail
      {25, C::check, R::failed},  // reminder: mail
      {26, C::check, R::done},    // ends it
      {27, C::check, R::failed},  // again: mail
  };
  for (const auto& [hours, step, result] : steps) {
    now = WALL_START + std::chrono::hours(hours);
    alerts.care_ended(0, records[0].repo, outcome(step, result));
  }
  const std::string check = "Pr\xc3\xbc" "fung fehlgeschlagen: B\xc3\xbcro";
  const std::string drill = "Wiederherstellung fehlgeschlagen: B\xc3\xbcro";
  const auto sent = test_mail::of_kind(server->closed_sessions_since(m_mark, 4), "DATA");
  std::vector<std::string> got;
  for (const auto& m : sent) got.push_back(m["subject"]);
  EXPECT_EQ(got, (std::vector<std::string>{check, drill, check, check}));
  ASSERT_EQ(sent.size(), 4u);
  const std::string body = sent[1]["body"];
  EXPECT_NE(body.find("    /d/f50.bin weicht ab (Snapshot sha256 aa, Datei sha256 bb)\n"),
            std::string::npos)
      << body;
  EXPECT_NE(body.find("    Fatal: repository contains errors\n"), std::string::npos) << body;
}

// The alarm fires at the limit and reminds a day later, not before; a success ends it with
// the recovery mail.
TEST_F(AlertsTimes, OverdueAtTheLimitThenOneReminderADayUntilASuccess) {
  config["ALERTS"]["OVERDUE_AFTER_HOURS"] = 1;
  LogCapture log;
  auto watch = alerts();
  const Json& record = config["REPOSITORIES"][0];
  EXPECT_FALSE(watch->health(0)->overdue);
  time->advance(59min);
  time->advance(1min);
  EXPECT_EQ(subjects(1), std::vector<std::string>{OVERDUE});
  EXPECT_TRUE(watch->health(0)->overdue);
  EXPECT_EQ(watch->health(0)->last_success, std::nullopt);
  time->advance(23h);
  time->advance(1h);
  EXPECT_EQ(subjects(2), (std::vector<std::string>{OVERDUE, OVERDUE})) << log.text();
  EXPECT_EQ(log.count("error Repo Büro: Backup überfällig"), 2) << log.text();
  watch->run_ended(0, RepoRecord(record), outcome(RunResult::success, wall()));
  EXPECT_EQ(subjects(3),
            (std::vector<std::string>{OVERDUE, OVERDUE, "Backup wieder in Ordnung: Büro"}));
  EXPECT_FALSE(watch->health(0)->overdue);
  EXPECT_EQ(watch->health(0)->last_success, wall());
}

// The status files show a record that becomes overdue at once, when the alarm fires, as the
// board hears of it from the owner of the health: not only at the next run or update check.
// A success clears the flag with the run's own write; the next alarm writes again.
TEST_F(AlertsTimes, OverdueAlarmRewritesTheStatusFiles) {
  config["ALERTS"]["OVERDUE_AFTER_HOURS"] = 1;
  config["STATUS_DIR"] = (m_dir / "status").string();
  const Json& record = config["REPOSITORIES"][0];
  auto board = make_status_board(config, configured_records(config), wall());
  ASSERT_TRUE(board);
  auto watch = alerts(board);
  board->write();
  // The sample once it is `expected`, or as it is after a bound that only a hang reaches: the
  // alarm tells the board from its own thread, before or after the mail.
  const auto overdue_sample = [this, &board](const std::string& expected) {
    std::string sample;
    for (int i = 0; i < 6000 && sample != expected; ++i) {
      if (i > 0) std::this_thread::sleep_for(10ms);
      board->snapshot();
      std::ifstream in(m_dir / "status" / "quillhold.prom");
      const std::string text{std::istreambuf_iterator<char>(in), {}};
      const std::string name = "quillhold_overdue{repo=\"Büro\",index=\"0\"} ";
      const auto at = text.find(name);
      sample = at == std::string::npos ? text : text.substr(at + name.size(), 2);
    }
    return sample;
  };
  EXPECT_EQ(overdue_sample("0\n"), "0\n");

  time->advance(1h);
  EXPECT_EQ(subjects(1), std::vector<std::string>{OVERDUE});
  EXPECT_EQ(overdue_sample("1\n"), "1\n");

  const RunOutcome ok = outcome(RunResult::success, wall());
  watch->run_ended(0, RepoRecord(record), ok);
  board->snapshot();  // the run's own write, posted before the owner returned
  EXPECT_EQ(overdue_sample("0\n"), "0\n");

  time->advance(1h);
  EXPECT_EQ(subjects(3),
            (std::vector<std::string>{OVERDUE, "Backup wieder in Ordnung: Büro", OVERDUE}));
  EXPECT_TRUE(watch->health(0)->overdue);
  EXPECT_EQ(overdue_sample("1\n"), "1\n");
  watch.reset();  // its alarm ends before the board it writes
}

// A machine that was off longer than the limit: nothing at start-up; after the first run
// the overdue mail, unless that run succeeds.
TEST_F(AlertsTimes, MachineThatWasOffIsReportedAfterTheFirstRunUnlessItSucceeds) {
  for (bool succeeds : {true, false}) {
    SCOPED_TRACE(succeeds);
    m_mark = server->events().size();
    {
      auto before = alerts();  // watches from now; limit 2 * 60 min + 1 h = 3 h
      before->run_ended(0, RepoRecord(config["REPOSITORIES"][0]),
                        outcome(RunResult::success, wall()));
    }
    time->advance(10h);  // off
    LogCapture log;
    auto watch = alerts();
    EXPECT_EQ(log.count("Backup überfällig"), 0);
    const auto result = succeeds ? RunResult::success : RunResult::failed;
    watch->run_ended(0, RepoRecord(config["REPOSITORIES"][0]), outcome(result, wall()));
    // A later marker mail shows what came before it.
    send_alert(mail, "Marke", "");
    auto got = subjects(succeeds ? 1 : 3);
    if (succeeds) {
      EXPECT_EQ(got, std::vector<std::string>{"Marke"});
    } else {
      std::sort(got.begin(), got.end());
      EXPECT_EQ(got, (std::vector<std::string>{"Backup fehlgeschlagen: Büro", OVERDUE, "Marke"}));
    }
  }
}

// Incomplete runs follow the failure mails' rule: one mail when the streak starts or what it
// leaves out changes, then one reminder a day; a complete run ends the streak without a mail.
// A failed run in between does not end it. The streak outlives a restart (the state file).
TEST_F(AlertsTimes, IncompleteRunsMailWhenTheStreakStartsOrChangesThenOnceADay) {
  config["ALERTS"]["OVERDUE_AFTER_HOURS"] = 100;  // no overdue mail in between
  const Json& record = config["REPOSITORIES"][0];
  const auto incomplete = [this](std::vector<std::string> unreadable,
                                 std::vector<std::string> missing = {}) {
    RunOutcome o = outcome(RunResult::incomplete, wall());
    o.exit_status = unreadable.empty() ? 0 : 3;
    o.unreadable_files = std::move(unreadable);
    o.missing_paths = std::move(missing);
    return o;
  };
  struct Step {
    const char* what;
    RunOutcome outcome;
    std::chrono::minutes after;  // since the step before
    bool restart;                // a new service before this step
    bool mails;                  // an incomplete mail
  };
  const Step steps[] = {
      {"streak starts", incomplete({"/d/a"}), 0min, false, true},
      {"same file an hour later", incomplete({"/d/a"}), 60min, false, false},
      {"the same file after a restart", incomplete({"/d/a"}), 60min, true, false},
      {"another file", incomplete({"/d/b", "/d/a"}), 60min, false, true},
      {"the same in another order", incomplete({"/d/a", "/d/b"}), 60min, false, false},
      {"a failed run", outcome(RunResult::failed, wall()), 60min, false, false},
      {"a day after the last mail", incomplete({"/d/a", "/d/b"}), 22 * 60min, false, true},
      {"a missing path besides", incomplete({"/d/a", "/d/b"}, {"/mnt/share"}), 60min, false, true},
      {"complete", outcome(RunResult::success, wall()), 60min, false, false},
      {"the first file again", incomplete({"/d/a"}), 60min, false, true},
  };
  LogCapture log;
  auto watch = alerts();
  std::vector<std::string> expected;
  for (const auto& step : steps) {
    SCOPED_TRACE(step.what);
    time->advance(step.after);
    if (step.restart) watch = alerts();
    RunOutcome o = step.outcome;
    o.started = o.ended = wall();
    watch->run_ended(0, RepoRecord(record), o);
    if (step.what == std::string("a failed run"))
      expected.push_back("Backup fehlgeschlagen: Büro");
    if (step.what == std::string("a day after the last mail"))
      expected.push_back("Backup wieder in Ordnung: Büro");
    if (step.mails) expected.push_back("Backup unvollständig: Büro");
    send_alert(mail, step.what, "");  // a marker: what came before it has arrived
    expected.push_back(step.what);
    EXPECT_EQ(subjects(expected.size()), expected) << log.text();
  }
}

TEST_F(AlertsTimes, UnreadableStateFileIsAnErrorNamingItAndTheStateStartsEmpty) {
  std::ofstream(m_dir / "state.json") << "{kaputt";
  LogCapture log;
  auto watch = alerts();
  EXPECT_EQ(log.count("error Zustandsdatei " + (m_dir / "state.json").string() +
                      " ist nicht lesbar (kein gültiger Zustand (JSON)); der Dienst beginnt mit "
                      "leerem Zustand."),
            1)
      << log.text();
  EXPECT_EQ(watch->health(0)->last_success, std::nullopt);
  watch->run_ended(0, RepoRecord(config["REPOSITORIES"][0]), outcome(RunResult::success, wall()));
  const Json state = Json::parse(std::ifstream(m_dir / "state.json"));
  EXPECT_EQ(state["repositories"][0]["REPO_NAME"], "Büro");
  EXPECT_EQ(watch->health(0)->last_success, wall());
}

// A record that is overdue stays shown so across a restart, from the start on: the flag
// does not wait for the first run, which may hang.
TEST_F(AlertsTimes, RestartKeepsTheOverdueFlag) {
  config["ALERTS"]["OVERDUE_AFTER_HOURS"] = 1;
  {
    auto before = alerts();
    time->advance(1h);
    EXPECT_EQ(subjects(1), std::vector<std::string>{OVERDUE});
    EXPECT_TRUE(before->health(0)->overdue);
  }
  auto after = alerts();
  EXPECT_TRUE(after->health(0)->overdue);
  // Its first run succeeds: the flag goes, with the recovery mail.
  after->run_ended(0, RepoRecord(config["REPOSITORIES"][0]), outcome(RunResult::success, wall()));
  EXPECT_EQ(subjects(2), (std::vector<std::string>{OVERDUE, "Backup wieder in Ordnung: Büro"}));
  EXPECT_FALSE(after->health(0)->overdue);
}

// Two records alike in REPO_NAME and REPO_URL but backing up different folders keep a health
// each: the failing one shows no success of the other, and gets no recovery mail from it.
TEST_F(AlertsTimes, RecordsAlikeInNameAndUrlKeepAHealthEach) {
  config["ALERTS"]["OVERDUE_AFTER_HOURS"] = 100;
  Json home = repo(), srv = repo();
  home["FILES_TO_BACKUP"] = "/home";
  srv["FILES_TO_BACKUP"] = "/srv";
  config["REPOSITORIES"] = Json::array({home, srv});
  auto watch = alerts();
  const Json& records = config["REPOSITORIES"];
  watch->run_ended(1, RepoRecord(records[1]), outcome(RunResult::failed, wall()));
  time->advance(1min);
  watch->run_ended(0, RepoRecord(records[0]), outcome(RunResult::success, wall()));
  send_alert(mail, "Marke", "");
  EXPECT_EQ(subjects(2), (std::vector<std::string>{"Backup fehlgeschlagen: Büro", "Marke"}));
  EXPECT_EQ(watch->health(0)->last_success, wall());
  EXPECT_EQ(watch->health(1)->last_success, std::nullopt);
  // Across a restart too.
  watch.reset();
  auto again = alerts();
  EXPECT_EQ(again->health(0)->last_success, wall());
  EXPECT_EQ(again->health(1)->last_success, std::nullopt);
}

// A valid record whose FILES_TO_BACKUP is not text (its runs fail, start-up names the key) is
// watched all the same.
TEST_F(AlertsTimes, RecordWithFilesToBackupOfAnotherTypeIsWatched) {
  config["REPOSITORIES"][0]["FILES_TO_BACKUP"] = 5;
  auto watch = alerts();
  ASSERT_TRUE(watch->health(0));
  watch->run_ended(0, RepoRecord(config["REPOSITORIES"][0]), outcome(RunResult::failed, wall()));
  EXPECT_EQ(subjects(1), std::vector<std::string>{"Backup fehlgeschlagen: Büro"});
}

// A state file of an older version, keyed by URL and name only, stays readable: its entry is
// the state of the one record with that URL and name, and of none when two share them.
TEST_F(AlertsTimes, OlderStateFileKeyedByUrlAndNameIsTakenOverWhereItIsUnambiguous) {
  config["ALERTS"]["OVERDUE_AFTER_HOURS"] = 100;
  const TimePoint success = wall() - 1h;
  const Json old = {{"repositories",
                     Json::array({{{"REPO_URL", "/srv/repo"},
                                   {"REPO_NAME", "Büro"},
                                   {"watched_since", unix_seconds(success) - 3600},
                                   {"last_success", unix_seconds(success)},
                                   {"failure_streak", 0},
                                   {"failure_mail", nullptr},
                                   {"overdue_mail", nullptr}}})}};
  for (std::size_t records : {1, 2}) {
    SCOPED_TRACE(records);
    std::ofstream(m_dir / "state.json") << old.dump();
    config["REPOSITORIES"] = Json::array();
    for (std::size_t i = 0; i < records; ++i) {
      Json record = repo();
      record["FILES_TO_BACKUP"] = "/d" + std::to_string(i);
      config["REPOSITORIES"].push_back(record);
    }
    auto watch = alerts();
    for (std::size_t i = 0; i < records; ++i)
      EXPECT_EQ(watch->health(i)->last_success,
                records == 1 ? std::optional<TimePoint>(success) : std::nullopt);
  }
}

// Times in the state file that lie ahead of the clock (written while it was wrong) count as
// now: they silence neither the overdue alarm nor the reminders.
TEST_F(AlertsTimes, RecordedTimesInTheFutureCountAsNow) {
  config["ALERTS"]["OVERDUE_AFTER_HOURS"] = 1;
  const auto ahead = unix_seconds(wall() + 24h * 365);
  struct Case {
    const char* key;
    std::chrono::hours until;  // when the overdue mail comes
  } cases[] = {{"last_success", 1h}, {"overdue_mail", 24h}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    m_mark = server->events().size();
    Json entry = {{"REPO_URL", "/srv/repo"},  {"REPO_NAME", "Büro"},
                  {"index", 0},               {"FILES_TO_BACKUP", "/d"},
                  {"watched_since", unix_seconds(wall()) - 7200},
                  {"last_success", nullptr},  {"failure_streak", 0},
                  {"failure_mail", nullptr},  {"overdue_mail", nullptr}};
    entry[c.key] = ahead;
    std::ofstream(m_dir / "state.json") << Json{{"repositories", Json::array({entry})}}.dump();
    auto watch = alerts();
    time->advance(c.until - 1min);
    time->advance(1min);
    EXPECT_EQ(subjects(1), std::vector<std::string>{OVERDUE});
  }
}

TEST(Alerts, OverdueLimitIsTheRecordsThenAlertsThenTwiceTheIntervalAndAnHour) {
  struct Case {
    const char* name;
    Json own, all;
    double interval;
    std::optional<double> hours;
  };
  const Case cases[] = {
      {"record's own", 5, 7, 60, 5},
      {"ALERTS", nullptr, 7, 60, 7},
      {"default", nullptr, nullptr, 60, 3},
      {"default, fractional interval", nullptr, nullptr, 90, 4},
      {"not positive numbers are passed over", -1, "7", 30, 2},
      {"beyond a hundred years is passed over", 1e300, 876001, 60, 3},
      {"the default stops at a hundred years", nullptr, nullptr, 52560000, 876000},
      {"once", nullptr, nullptr, 0, std::nullopt},
      {"once, with a limit", 2, nullptr, NAN, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Json record = repo(c.interval);
    if (!c.own.is_null()) record["OVERDUE_AFTER_HOURS"] = c.own;
    Json config = {{"ALERTS", Json::object()}};
    if (!c.all.is_null()) config["ALERTS"]["OVERDUE_AFTER_HOURS"] = c.all;
    EXPECT_EQ(overdue_limit_hours(RepoRecord(record), config), c.hours);
  }
}

TEST(Alerts, StartupFindingsNameKeysButNeverValues) {
  Json bad = repo();
  bad["REPO_BACKEND"] = "S4";
  bad["OVERDUE_AFTER_HOURS"] = "zwei";
  // Valid, and scheduled, but every run fails: named with the key and the type it needs.
  Json failing = repo();
  failing["REPO_NAME"] = "Lager";
  failing.erase("EXCLUDE_FILES");
  Json config = {{"LOG_LEVEL", "INFO"},
                 {"REPOSITORIES", Json::array({repo(), bad, failing})},
                 {"MAIL", {{"PASSWORT", "geheim-im-falschen-Feld"}}},
                 {"ALERTS", {{"OVERDUE_AFTER_HOURS", 0}}},
                 {"UPDATES", {{"CHANNEL", "stable"}, {"ENABLE", true}}}};
  const std::vector<std::string> expected = {
      "Unbekannter Schlüssel MAIL.PASSWORT (wird nicht gelesen; vielleicht falsch geschrieben?)",
      "Unbekannter Schlüssel UPDATES.ENABLE (wird nicht gelesen; vielleicht falsch geschrieben?)",
      "ALERTS.OVERDUE_AFTER_HOURS ist keine positive Zahl von Stunden (höchstens 876000); es "
      "gilt die Voreinstellung (zweimal das Intervall und eine Stunde).",
      "Repo Büro ist ungültig und wird nicht gesichert: REPO_BACKEND 'S4' ist keiner von LOCAL, "
      "S3, SFTP, REST, RCLONE.",
      "Repo Büro: OVERDUE_AFTER_HOURS 'zwei' ist keine positive Zahl von Stunden (höchstens "
      "876000).",
      "Repo Lager: der Schlüssel EXCLUDE_FILES fehlt (erwartet: Text); jedes Backup dieses "
      "Repositorys schlägt so fehl.",
  };
  EXPECT_EQ(startup_problems(config, configured_records(config)), expected);
  config["REPOSITORIES"] = Json::array({repo()});
  config.erase("MAIL");
  config.erase("UPDATES");
  config["ALERTS"] = Json::object();
  EXPECT_EQ(startup_problems(config, configured_records(config)), std::vector<std::string>{});
}

}  // namespace
}  // namespace app
