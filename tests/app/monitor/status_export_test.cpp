// Tests of the status files: the text format's escaping, the facts each file shows, and the
// board that keeps them and writes them.
#include "app/monitor/status_export.h"

#include "app/monitor/health.h"

#include "app/run_outcome.h"
#include "scheduler/manual_time.h"
#include "support/log_capture.h"
#include "support/scratch_dir.h"

#include <gtest/gtest.h>

#include <fstream>
#include <thread>
#include <iterator>

namespace app {
namespace {

namespace fs = std::filesystem;
using std::chrono::seconds;

// Checks how the state of backup runs becomes the two status files, quillhold.prom and
// quillhold-status.json. The StatusExport tests hand a filled ServiceStatus straight to the two
// formatters and compare the text. The StatusBoard tests go the longer way: a configuration makes
// a board, Health passes ended runs on to it, and the files are read back from a scratch
// directory. Times are offsets from one fixed start, so each expected timestamp can be worked out
// by hand.
const TimePoint T0 = TimePoint(seconds(1798761600));  // 2027-01-01T00:00:00Z

// A file that cannot be opened reads as an empty string, so a missing file shows up as a failed
// comparison and not as an exception.
std::string read(const fs::path& file) {
  std::ifstream in(file);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The board of `config` and its records.
std::shared_ptr<StatusBoard> board_of(const Json& config, TimePoint started) {
  // The result is null when the configuration names no usable directory or another board holds it;
  // callers check it before use.
  return make_status_board(config, configured_records(config), started);
}

TEST(StatusExport, LabelValuesAreEscapedAsTheTextFormatRequires) {
  struct Case {
    std::string value, expected;
  };
  // Backslash, double quote and line feed are rewritten, while the tab and the UTF-8 bytes pass
  // unchanged. The line feed case also guards the order of the replacements: turning line feeds
  // into \n first and doubling backslashes afterwards would give two backslashes before the n.
  const Case cases[] = {
      {"Daten", "Daten"},
      {"C:\\Users\\x", "C:\\\\Users\\\\x"},
      {"say \"hi\"", "say \\\"hi\\\""},
      {"two\nlines", "two\\nlines"},
      {"\\n is not a line end", "\\\\n is not a line end"},
      {"B\xc3\xbcro\ttab", "B\xc3\xbcro\ttab"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(escape_label_value(c.value), c.expected);
  }
}

// Two records at opposite ends: the first has a value for each fact the expected text shows, the
// second leaves most of them unset. Both names need escaping, one for its quotes and one for its
// line feed.
ServiceStatus example() {
  // In order: version, start time, no update check yet, that check's success flag, two invalid
  // repositories, and the record list that is filled below.
  ServiceStatus status{"6.0", T0, std::nullopt, false, 2, {}};
  RepoStatus done;
  // The indexes 1 and 3 differ from the positions 0 and 1 in the list, so a formatter that printed
  // the position would fail.
  done.index = 1;
  done.name = "Server \"B\xc3\xbcro\"";
  done.last_run = T0 + seconds(130);
  done.last_result = RunResult::success;
  done.last_success = T0 + seconds(130);
  done.exit_status = 0;
  done.duration_seconds = 12.5;
  done.files_new = 5;
  done.files_changed = 1;
  // Larger than 32 bits can hold, and it must come out digit for digit, without rounding or an
  // exponent.
  done.data_added = 123456789012;
  done.next_run = T0 + seconds(3600);
  RepoStatus never;  // scheduled, never succeeded: its last run did not even start restic
  never.index = 3;
  never.name = "Laptop\nneu";
  never.last_run = T0 + seconds(5);
  never.last_result = RunResult::not_started;
  // A duration of zero is a known value and gets a sample, whereas the exit status stays unset and
  // gets none.
  never.duration_seconds = 0;
  never.overdue = true;
  status.repositories = {done, never};
  return status;
}

TEST(StatusExport, PrometheusTextHasEveryFamilyOnceAndZeroForNever) {
  const std::string a = "{repo=\"Server \\\"B\xc3\xbcro\\\"\",index=\"1\"}";
  const std::string b = "{repo=\"Laptop\\nneu\",index=\"3\"}";
  // Comparing the whole text fixes the order of the families as well as their samples. The last
  // run, the last success and the overdue flag appear for both records, with 0 for a success that
  // never came. The exit status, the file counts, the added bytes and the next run are left out
  // where unset, since 0 would read as a real value. The times are sums: 1798761600 + 130 gives
  // 1798761730, and + 3600 gives 1798765200.
  const std::string expected =
      "# HELP quillhold_build_info The running version of Quillhold.\n"
      "# TYPE quillhold_build_info gauge\n"
      "quillhold_build_info{version=\"6.0\"} 1\n"
      "# HELP quillhold_start_time_seconds When the service started.\n"
      "# TYPE quillhold_start_time_seconds gauge\n"
      "quillhold_start_time_seconds 1798761600\n"
      "# HELP quillhold_invalid_repositories Repositories that start-up did not schedule.\n"
      "# TYPE quillhold_invalid_repositories gauge\n"
      "quillhold_invalid_repositories 2\n"
      "# HELP quillhold_last_run_timestamp_seconds End of the last backup run (0: none yet).\n"
      "# TYPE quillhold_last_run_timestamp_seconds gauge\n"
      "quillhold_last_run_timestamp_seconds" +
      a +
      " 1798761730\n"
      "quillhold_last_run_timestamp_seconds" +
      b +
      " 1798761605\n"
      "# HELP quillhold_last_success_timestamp_seconds End of the last backup run that made a "
      "snapshot (0: never).\n"
      "# TYPE quillhold_last_success_timestamp_seconds gauge\n"
      "quillhold_last_success_timestamp_seconds" +
      a +
      " 1798761730\n"
      "quillhold_last_success_timestamp_seconds" +
      b +
      " 0\n"
      "# HELP quillhold_last_exit_status restic's exit status in the last run (negative: signal).\n"
      "# TYPE quillhold_last_exit_status gauge\n"
      "quillhold_last_exit_status" +
      a +
      " 0\n"
      "# HELP quillhold_last_duration_seconds Duration of the last backup run.\n"
      "# TYPE quillhold_last_duration_seconds gauge\n"
      "quillhold_last_duration_seconds" +
      a +
      " 12.5\n"
      "quillhold_last_duration_seconds" +
      b +
      " 0\n"
      "# HELP quillhold_files_new New files in the last snapshot.\n"
      "# TYPE quillhold_files_new gauge\n"
      "quillhold_files_new" +
      a +
      " 5\n"
      "# HELP quillhold_files_changed Changed files in the last snapshot.\n"
      "# TYPE quillhold_files_changed gauge\n"
      "quillhold_files_changed" +
      a +
      " 1\n"
      "# HELP quillhold_data_added_bytes Bytes added to the repository by the last snapshot.\n"
      "# TYPE quillhold_data_added_bytes gauge\n"
      "quillhold_data_added_bytes" +
      a +
      " 123456789012\n"
      "# HELP quillhold_next_run_timestamp_seconds When the next backup run is due.\n"
      "# TYPE quillhold_next_run_timestamp_seconds gauge\n"
      "quillhold_next_run_timestamp_seconds" +
      a +
      " 1798765200\n"
      "# HELP quillhold_overdue 1 when the repository has had no successful backup for too long.\n"
      "# TYPE quillhold_overdue gauge\n"
      "quillhold_overdue" +
      a +
      " 0\n"
      "quillhold_overdue" +
      b + " 1\n";
  EXPECT_EQ(prometheus_text(example()), expected);

  // The update check's two samples appear once a check has been attempted.
  ServiceStatus checked = example();
  checked.update_check = T0 + seconds(60);
  const std::string text = prometheus_text(checked);
  // The leading line feed ties the match to the start of a line, so a longer name ending in the
  // same words does not count. The value is T0 + 60; the success flag was left false and shows as
  // 0.
  EXPECT_NE(text.find("\nquillhold_update_check_timestamp_seconds 1798761660\n"),
            std::string::npos);
  EXPECT_NE(text.find("\nquillhold_update_check_success 0\n"), std::string::npos);
}

TEST(StatusExport, JsonHoldsTheSameFactsByRecord) {
  ServiceStatus status = example();
  status.update_check = T0 + seconds(60);
  status.update_check_success = true;
  // The second argument is the time of writing, shown as "written": 200 seconds after midnight is
  // 00:03:20.
  const Json doc = Json::parse(status_json(status, T0 + seconds(200)));
  EXPECT_EQ(doc["version"], "6.0");
  EXPECT_EQ(doc["written"], "2027-01-01T00:03:20Z");
  EXPECT_EQ(doc["started"], "2027-01-01T00:00:00Z");
  EXPECT_EQ(doc["update_check"],
            Json({{"last_attempt", "2027-01-01T00:01:00Z"}, {"success", true}}));
  EXPECT_EQ(doc["invalid_repositories"], 2);
  ASSERT_EQ(doc["repositories"].size(), 2u);
  // The whole object is compared, so an extra key fails too: a record without check or drill facts
  // must not have keys for them. The meaning is taken from exit_status_meaning() so that its
  // wording can change without touching this test.
  EXPECT_EQ(doc["repositories"][0], Json({{"index", 1},
                                          {"name", "Server \"B\xc3\xbcro\""},
                                          {"last_run", "2027-01-01T00:02:10Z"},
                                          {"last_result", "success"},
                                          {"last_success", "2027-01-01T00:02:10Z"},
                                          {"exit_status", 0},
                                          {"exit_status_meaning", exit_status_meaning(0)},
                                          {"duration_seconds", 12.5},
                                          {"files_new", 5},
                                          {"files_changed", 1},
                                          {"data_added_bytes", 123456789012},
                                          {"next_run", "2027-01-01T01:00:00Z"},
                                          {"overdue", false}}));
  // The JSON keeps unset facts as null where the text format drops the sample. The keys have to
  // exist here, because operator[] on a const Json does not add a missing one.
  const Json& never = doc["repositories"][1];
  EXPECT_EQ(never["last_result"], "not_started");
  EXPECT_TRUE(never["last_success"].is_null());
  EXPECT_TRUE(never["exit_status"].is_null());
  EXPECT_TRUE(never["next_run"].is_null());
  EXPECT_EQ(never["overdue"], true);
}

// The check's and the drill's facts show only for a record with CHECK or RESTORE_DRILL; a
// time never reached is 0 in quillhold.prom and null in the JSON.
TEST(StatusExport, CheckAndDrillFactsOnlyWithTheirKeys) {
  ServiceStatus status = example();
  // Last check at T0 + 100, no successful check yet, and part 2 of the data to be read next.
  status.repositories[0].check = CheckFacts{T0 + seconds(100), std::nullopt, 2};
  // The interval is given in hours and exported in seconds, so 24 becomes 86400. Then come the
  // last drill, the last successful one, the files compared and the bytes read.
  status.repositories[0].drill = DrillFacts{24, T0 + seconds(200), T0 + seconds(200), 20, 52'400'000};
  // Empty facts stand for a check that is configured but has not run: its timestamp is exported as
  // 0, unlike a record with no check facts at all.
  status.repositories[1].check = CheckFacts{};
  const std::string text = prometheus_text(status);
  const std::string a = "{repo=\"Server \\\"B\xc3\xbcro\\\"\",index=\"1\"}";
  const std::string b = "{repo=\"Laptop\\nneu\",index=\"3\"}";
  for (const std::string& sample :
       {"quillhold_last_check_timestamp_seconds" + a + " 1798761700\n",
        "quillhold_last_check_success_timestamp_seconds" + a + " 0\n",
        "quillhold_check_read_data_next_subset" + a + " 2\n",
        "quillhold_last_restore_drill_timestamp_seconds" + a + " 1798761800\n",
        "quillhold_last_restore_drill_success_timestamp_seconds" + a + " 1798761800\n",
        "quillhold_restore_drill_interval_seconds" + a + " 86400\n",
        "quillhold_restore_drill_files_compared" + a + " 20\n",
        "quillhold_restore_drill_bytes_read" + a + " 52400000\n",
        "quillhold_last_check_timestamp_seconds" + b + " 0\n"}) {
    SCOPED_TRACE(sample);
    EXPECT_NE(text.find("\n" + sample), std::string::npos) << text;
  }
  // Without READ_DATA_DAYS no next part; without RESTORE_DRILL no drill.
  EXPECT_EQ(text.find("quillhold_check_read_data_next_subset" + b), std::string::npos);
  EXPECT_EQ(text.find("quillhold_restore_drill_files_compared" + b), std::string::npos);
  // This short search works because example() has no update check; quillhold_update_check_success
  // contains "check_" as well.
  EXPECT_EQ(prometheus_text(example()).find("check_"), std::string::npos);

  const Json doc = Json::parse(status_json(status, T0 + seconds(300)));
  const Json& shown = doc["repositories"][0];
  EXPECT_EQ(shown["last_check"], "2027-01-01T00:01:40Z");
  EXPECT_TRUE(shown["last_check_success"].is_null());
  EXPECT_EQ(shown["check_read_data_next_subset"], 2);
  EXPECT_EQ(shown["last_restore_drill_success"], "2027-01-01T00:03:20Z");
  EXPECT_EQ(shown["restore_drill_files_compared"], 20);
  EXPECT_EQ(shown["restore_drill_bytes_read"], 52400000);
  EXPECT_FALSE(doc["repositories"][1].contains("restore_drill_files_compared"));
}

// A complete record for a local repository. The interval is taken as Json so that a test can
// choose its own value, and the password is a word that the tests can search for in the written
// files.
Json repo_entry(const std::string& name, const Json& interval = 60) {
  return {{"REPO_NAME", name},       {"REPO_URL", "/srv/repo"}, {"RESTIC_PASSWORD", "geheim"},
          {"FILES_TO_BACKUP", "/d"}, {"REPO_BACKEND", "LOCAL"}, {"BACKUP_INTERVAL", interval}};
}

TEST(StatusBoard, KeepsEachRunsFactsAndWritesBothFiles) {
  test_support::ScratchDir dir;
  Json invalid = repo_entry("kaputt");
  // Without a password the middle record is invalid. It is counted but not listed, and the records
  // around it keep their configuration indexes 0 and 2.
  invalid["RESTIC_PASSWORD"] = nullptr;
  // Neither level of this path exists yet, so the board has to create both.
  const Json config = {{"STATUS_DIR", (dir / "status/sub").string()},
                       {"REPOSITORIES", {repo_entry("A"), invalid, repo_entry("C", 1)}}};
  auto board = board_of(config, T0);
  ASSERT_TRUE(board);
  // The runs reach the board through the owner of the records' health, which keeps it in
  // memory only here (no ALERTS).
  Health health(config, configured_records(config), {board});
  // The schedule's next run after each run: C's job runs no more.
  board->set_next_run_source([](std::size_t index) -> std::optional<TimePoint> {
    if (index == 0) return T0 + seconds(10 + 3600);
    return std::nullopt;
  });
  // Gives C a next run on purpose. After C's run the source above returns nothing for index 2, and
  // this value must be cleared, not kept.
  board->set_next_run(2, T0);
  const RepoRecord repo_a(config["REPOSITORIES"][0]);
  const RepoRecord repo_c(config["REPOSITORIES"][2]);

  RunOutcome ok;
  ok.result = RunResult::incomplete;  // some files unreadable: still a backup made
  ok.exit_status = 3;
  ok.started = T0 + seconds(10);
  ok.ended = T0 + seconds(40);
  // These become the record's file counts and added bytes. The duration does not come from here
  // but from the two times: 40 - 10 = 30 seconds.
  ok.summary = Json{{"files_new", 7}, {"files_changed", 2}, {"data_added", 4096}};
  health.run_ended(0, repo_a, ok);
  RunOutcome failed;
  failed.result = RunResult::no_summary;
  failed.exit_status = 1;
  failed.started = T0 + seconds(10);
  failed.ended = T0 + seconds(11);
  health.run_ended(2, repo_c, failed);
  // Were this outcome taken over, C's last run would move from T0 + 11 to T0 + 500 and its result
  // would become stopped; both are checked below.
  RunOutcome stopped = failed;  // the service's own stop changes no fact of the last run
  stopped.result = RunResult::stopped;
  stopped.ended = T0 + seconds(500);
  health.run_ended(2, repo_c, stopped);
  board->update_checked(T0 + seconds(50), true);

  const ServiceStatus status = board->snapshot();
  EXPECT_EQ(status.invalid_repositories, 1u);
  ASSERT_EQ(status.repositories.size(), 2u);
  const RepoStatus& a = status.repositories[0];
  EXPECT_EQ(a.index, 0u);
  EXPECT_EQ(a.last_success, T0 + seconds(40));
  EXPECT_EQ(a.exit_status, 3);
  EXPECT_EQ(a.files_new, 7);
  EXPECT_EQ(a.files_changed, 2);
  EXPECT_EQ(a.data_added, 4096);
  EXPECT_EQ(a.duration_seconds, 30.0);
  EXPECT_EQ(a.next_run, T0 + seconds(10 + 3600));
  const RepoStatus& c = status.repositories[1];
  EXPECT_EQ(c.index, 2u);
  EXPECT_EQ(c.last_run, T0 + seconds(11));
  EXPECT_EQ(c.last_result, RunResult::no_summary);
  // A run without a summary counts as a run but not as a success, and it brings no file counts.
  EXPECT_FALSE(c.last_success);
  EXPECT_FALSE(c.files_new);
  EXPECT_FALSE(c.next_run);
  EXPECT_FALSE(c.overdue);

  // The files as the last write left them: the update check's write, with every fact.
  const fs::path out = dir / "status/sub";
  // The text file can be compared whole because it carries no time of writing. The JSON does carry
  // one, so single facts are picked from it instead.
  EXPECT_EQ(read(out / "quillhold.prom"), prometheus_text(status));
  const Json doc = Json::parse(read(out / "quillhold-status.json"));
  EXPECT_EQ(doc["repositories"][1]["last_result"], "no_summary");
  EXPECT_EQ(doc["update_check"]["success"], true);
  // Nothing but the two files and the directory's lock: no temporary file is left behind;
  // the secret is nowhere.
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(out))
    names.push_back(entry.path().filename().string());
  // The order in which a directory is listed is unspecified.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"quillhold-status.json", "quillhold-status.lock",
                                             "quillhold.prom"}));
  EXPECT_EQ(read(out / "quillhold.prom").find("geheim"), std::string::npos);
  EXPECT_EQ(read(out / "quillhold-status.json").find("geheim"), std::string::npos);
}

// The overdue flag and a success remembered from an earlier start come from the owner of the
// records' health, before any run of this start has ended.
TEST(StatusBoard, TakesOverdueAndRememberedSuccessFromTheRecordsHealth) {
  test_support::ScratchDir dir;
  const Json config = {{"STATUS_DIR", (dir / "s").string()},
                       {"ALERTS", {{"OVERDUE_AFTER_HOURS", 1}}},
                       {"REPOSITORIES", {repo_entry("A"), repo_entry("B"), repo_entry("C")}}};
  // A: overdue, its last success remembered from an earlier start. B: a run of its own later
  // than the remembered one. C: nothing known.
  const auto entry = [](std::size_t index, const std::string& name, TimePoint success) {
    // The name, URL, index and files repeat what repo_entry() puts in the configuration, so that
    // the entry describes the same record. Watching began two days before T0, well beyond the
    // limit of one hour.
    return Json{{"REPO_URL", "/srv/repo"},     {"REPO_NAME", name},
                {"index", index},              {"FILES_TO_BACKUP", "/d"},
                {"watched_since", unix_seconds(T0) - 86400 * 2},
                {"last_success", unix_seconds(success)},
                {"failure_streak", 0}};
  };
  // Written before Health is built with this state file. The temporary stream closes at the end of
  // the statement, so the text is complete on disk by then.
  std::ofstream(dir / "state.json")
      << Json{{"repositories",
               {entry(0, "A", T0 - seconds(86400)), entry(1, "B", T0 - seconds(60))}}}
             .dump();
  auto board = board_of(config, T0);
  ASSERT_TRUE(board);
  // The clock handed in stands at T0 + 5 seconds. A's success, 86400 seconds before T0, is then
  // far older than the allowed hour.
  Health health(config, configured_records(config), {board},
                std::make_shared<StateFile>(dir / "state.json"),
                std::make_shared<scheduler::ManualTime>(), [] { return T0 + seconds(5); });
  RunOutcome ok;
  ok.result = RunResult::success;
  ok.exit_status = 0;
  ok.started = T0 + seconds(1);
  ok.ended = T0 + seconds(2);
  // Only B runs, yet the write that follows must show what is known of A and C as well.
  health.run_ended(1, RepoRecord(config["REPOSITORIES"][1]), ok);
  board->snapshot();  // the run's write done
  const std::string text = read(dir / "s" / "quillhold.prom");
  EXPECT_NE(text.find("quillhold_overdue{repo=\"A\",index=\"0\"} 1\n"), std::string::npos) << text;
  // T0 - 86400 = 1798675200, the success remembered in the state file.
  EXPECT_NE(
      text.find("quillhold_last_success_timestamp_seconds{repo=\"A\",index=\"0\"} 1798675200\n"),
      std::string::npos)
      << text;
  // B's own run ended at T0 + 2, which replaces the remembered T0 - 60.
  EXPECT_NE(
      text.find("quillhold_last_success_timestamp_seconds{repo=\"B\",index=\"1\"} 1798761602\n"),
      std::string::npos)
      << text;
  EXPECT_NE(text.find("quillhold_last_success_timestamp_seconds{repo=\"C\",index=\"2\"} 0\n"),
            std::string::npos)
      << text;
}

TEST(StatusBoard, FailureToWriteIsLoggedOncePerStreak) {
  test_support::ScratchDir dir;
  // A plain file in the way makes creating the directory fail for root too, which a missing write
  // permission would not.
  std::ofstream(dir / "blocker") << "a file where the directory should be\n";
  const Json config = {{"STATUS_DIR", (dir / "blocker").string()},
                       {"REPOSITORIES", {repo_entry("A")}}};
  auto board = board_of(config, T0);
  // A directory that cannot be written still gives a board, so later writes can succeed once the
  // obstacle is gone.
  ASSERT_TRUE(board);
  test_support::LogCapture log;
  // Three failed writes in a row, the middle one set off by the update check, must add up to one
  // error line.
  board->write();
  board->update_checked(T0, false);
  board->write();
  EXPECT_EQ(
      log.count("error Statusdateien in " + (dir / "blocker").string() + " nicht geschrieben"), 1)
      << log.text();
  // With the file gone, the next write creates the directory, ends the streak and logs the
  // recovery once.
  fs::remove(dir / "blocker");
  board->write();
  EXPECT_EQ(log.count("info Statusdateien in " + (dir / "blocker").string() +
                      " werden wieder geschrieben."),
            1)
      << log.text();
  EXPECT_TRUE(fs::exists(dir / "blocker" / "quillhold.prom"));
}

TEST(StatusBoard, OnlyAConfiguredTextDirectoryMakesABoard) {
  test_support::LogCapture log;
  // A missing key and a null both mean that no status files are wanted: no board, and no error in
  // the log.
  EXPECT_FALSE(board_of({{"REPOSITORIES", Json::array()}}, T0));
  EXPECT_FALSE(board_of({{"STATUS_DIR", nullptr}, {"REPOSITORIES", Json::array()}}, T0));
  EXPECT_EQ(log.count("error"), 0);
  // A value of the wrong type gives no board either, but is reported with the type that was found.
  EXPECT_FALSE(board_of({{"STATUS_DIR", 3}, {"REPOSITORIES", Json::array()}}, T0));
  EXPECT_EQ(log.count("error STATUS_DIR muss Text sein, ist aber number"), 1) << log.text();
}

// Two services with one STATUS_DIR: the second one finds the directory held, says so once
// naming it, and writes nothing there; the first one's files stay its own. Once the first
// has ended, a service starting then writes there.
TEST(StatusBoard, SecondServiceOnOneDirectoryWritesNoStatusThere) {
  test_support::ScratchDir dir;
  const auto config = [&](const char* name) {
    Json record = {{"REPO_NAME", name},     {"REPO_URL", "/r"},        {"REPO_BACKEND", "LOCAL"},
                   {"RESTIC_PASSWORD", "p"}, {"RESTIC_PACK_SIZE", "16"}, {"FILES_TO_BACKUP", "/d"},
                   {"EXCLUDE_FILES", ""},    {"BACKUP_INTERVAL", 60}};
    return Json{{"STATUS_DIR", (dir / "status").string()},
                {"REPOSITORIES", Json::array({record})}};
  };
  const auto prom = [&] {
    std::ifstream in(dir / "status" / std::string(STATUS_PROM_FILE));
    return std::string{std::istreambuf_iterator<char>(in), {}};
  };
  test_support::LogCapture log;
  auto first = board_of(config("Erster"), T0);
  ASSERT_TRUE(first);
  // The first board has to write before the second is tried, so that there is a file the second
  // could have overwritten.
  first->write();
  auto second = board_of(config("Zweiter"), T0);
  EXPECT_FALSE(second);
  EXPECT_EQ(log.count("error Die Statusdateien in " + (dir / "status").string() +
                      " schreibt ein anderer laufender Quillhold-Dienst"),
            1)
      << log.text();
  // Counting every error line shows that the refusal brings no second message with it.
  EXPECT_EQ(log.count("error"), 1) << log.text();
  EXPECT_NE(prom().find("repo=\"Erster\""), std::string::npos);
  EXPECT_EQ(prom().find("repo=\"Zweiter\""), std::string::npos);

  // Destroying the first board gives the directory free; the lock lasts as long as the board and
  // not as long as the process.
  first.reset();
  auto later = board_of(config("Zweiter"), T0);
  ASSERT_TRUE(later);
  later->write();
  EXPECT_NE(prom().find("repo=\"Zweiter\""), std::string::npos);
}

// The files are rewritten at a fixed period whatever else runs: a machine without update
// checks and with long intervals still shows that its service runs.
TEST(StatusBoard, FilesAreRewrittenEveryQuarterOfAnHour) {
  test_support::ScratchDir dir;
  const Json config = {{"STATUS_DIR", (dir / "s").string()}, {"REPOSITORIES", {repo_entry("A")}}};
  auto board = board_of(config, T0);
  ASSERT_TRUE(board);
  auto time = std::make_shared<scheduler::ManualTime>();
  // Both callbacks do nothing, as job errors and run times do not matter here. The manual clock
  // lets a quarter of an hour pass without waiting for it.
  scheduler::Scheduler schedule(
      {[](const std::string&, std::exception_ptr) {},
       [](const std::string&, std::chrono::steady_clock::duration, bool) {}},
      {}, time);
  // The board is passed by reference and is used from the scheduler's thread, so it must live
  // until that thread has been joined.
  add_status_rewrites(schedule, *board);
  ASSERT_EQ(schedule.jobs().size(), 1u);
  // The first rewrite comes one full interval after the job is added, not at once.
  EXPECT_EQ(schedule.jobs()[0].next_run, time->now() + STATUS_REWRITE_INTERVAL);
  EXPECT_EQ(STATUS_REWRITE_INTERVAL, std::chrono::minutes(15));
  const fs::path prom = dir / "s" / std::string(STATUS_PROM_FILE);
  // run() keeps going until shutdown(), so it needs a thread of its own while the test moves the
  // clock.
  std::thread running([&] { schedule.run(); });
  // The second turn shows that the job repeats and is not done after its first run.
  for (int turn = 0; turn < 2; ++turn) {
    SCOPED_TRACE(turn);
    // Removed before the clock moves, so a file found afterwards can only come from the rewrite.
    // Removing a file that is not there is no error, which covers the first turn.
    fs::remove(prom);
    ASSERT_TRUE(schedule.wait_for_runs(std::chrono::seconds(60)));
    // Makes the job due. The loop below then looks up to 6000 times, 10 ms apart, so about a
    // minute of real time.
    time->advance(STATUS_REWRITE_INTERVAL);
    // Bounded only against a hang.
    for (int i = 0; i < 6000 && !fs::exists(prom); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(fs::exists(prom));
  }
  // Must come before join(), which would otherwise wait for a run() that does not return.
  schedule.shutdown();
  running.join();
}

}  // namespace
}  // namespace app
