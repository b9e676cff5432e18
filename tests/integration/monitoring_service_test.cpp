// The running service watched from outside: heartbeats to a real HTTPS watcher and the status
// files in STATUS_DIR, with the scripted restic in the ways of ending that matter to them.
#include "integration/service_harness.h"

#include "app/monitor/heartbeat.h"
#include "app/monitor/ping_recorder.h"
#include "smtp/test_mail_server.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <memory>

namespace testing_support {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using Strings = std::vector<std::string>;

const std::string SUMMARY =
    R"({"message_type":"summary","files_new":4,"files_changed":2,"files_unmodified":0,)"
    R"("dirs_new":1,"dirs_changed":0,"dirs_unmodified":0,"data_blobs":4,"tree_blobs":1,)"
    R"("data_added":5120,"total_files_processed":6,"total_bytes_processed":6000,)"
    R"("total_duration":1.5,"snapshot_id":"0badc0de"})";


class MonitoredService : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { recorder = std::make_unique<test_pings::Recorder>(); }
  static void TearDownTestSuite() { recorder.reset(); }

  MonitoredService() {
    fs::copy_file(source_path("tests/fakes/fake_restic.sh"), root / "work/quillhold_linux_64");
  }

  // The scripted restic of repository `url`.
  void play(const std::string& url, const std::string& out, const std::string& err, int status) {
    fs::create_directories(root / "fake" / url);
    write_file(root / "fake" / url / "stdout", out);
    write_file(root / "fake" / url / "stderr", err);
    write_file(root / "fake" / url / "exit", std::to_string(status) + "\n");
  }

  void configure(const Json& top) {
    Json config = top;
    config["LOG_LEVEL"] = "DEBUG";
    write_file(root / "config.json", config.dump(2));
  }

  std::unique_ptr<Service> start() {
    return std::make_unique<Service>(
        root, std::map<std::string, std::string>{{"SSL_CERT_FILE", recorder->ca_file()},
                                                 {"FAKE_RESTIC_DIR", (root / "fake").string()}});
  }

  // The requests under `path` ("/own" gives "GET /own/start" ...), in order.
  static Strings pings_under(const std::vector<nlohmann::json>& all, const std::string& path) {
    Strings found;
    for (const auto& s : test_pings::sequence(all))
      if (s.find(" " + path) != std::string::npos) found.push_back(s);
    return found;
  }

  ScratchDir dir;
  fs::path root = dir.path();
  static inline std::unique_ptr<test_pings::Recorder> recorder;
};

// One record with its own ping URL succeeds; one under the shared base fails with restic's
// wrong-password status, its error line repeating the repository password. The watcher gets
// each run's start and end, the failure's text without the secret; the status files show both.
TEST_F(MonitoredService, PingsEachRunAndWritesTheStatus) {
  play("repo-a", SUMMARY + "\n", "", 0);
  play("repo-b", "", "Fatal: wrong password pw-Geheim-B for repo-b\n", 12);
  Json a = repo_record("Daten", "repo-a", "/data");
  a["HEARTBEAT_URL"] = recorder->base_url() + "/own/a";
  Json b = repo_record("B\xc3\xbcro PC", "repo-b", "/data");
  b["RESTIC_PASSWORD"] = "pw-Geheim-B";
  Json invalid = repo_record("Kaputt", "repo-c", "/data");
  invalid["FILES_TO_BACKUP"] = nullptr;
  configure({{"HEARTBEAT_URL", recorder->base_url() + "/fleet-key/"},
             {"STATUS_DIR", (root / "status").string()},
             {"REPOSITORIES", {a, b, invalid}}});
  const std::size_t mark = recorder->requests().size();
  auto service = start();
  auto all = recorder->wait_for(mark + 4);
  all.erase(all.begin(), all.begin() + static_cast<long>(mark));

  const std::string slug = app::heartbeat_slug(this_host(), "B\xc3\xbcro PC");
  EXPECT_EQ(pings_under(all, "/own/a"), (Strings{"GET /own/a/start", "GET /own/a"}));
  EXPECT_EQ(pings_under(all, "/fleet-key/" + slug),
            (Strings{"GET /fleet-key/" + slug + "/start", "POST /fleet-key/" + slug + "/fail"}));
  EXPECT_EQ(all.size(), 4u) << "the invalid record is not pinged";
  const auto fail = std::find_if(all.begin(), all.end(),
                                 [](const nlohmann::json& r) { return r["method"] == "POST"; });
  ASSERT_NE(fail, all.end());
  const std::string body = (*fail)["body"];
  EXPECT_NE(body.find("12"), std::string::npos) << body;
  EXPECT_NE(body.find("Fatal: wrong password *** for repo-b"), std::string::npos) << body;
  for (const auto& r : all) EXPECT_EQ(r.dump().find("Geheim"), std::string::npos) << r.dump();

  // The status as the runs left it: the two runs end on threads of their own, so the files
  // are read until both runs show in them.
  const fs::path prom = root / "status" / "quillhold.prom";
  std::string text;
  for (int i = 0; i < 300; ++i) {
    text = fs::exists(prom) ? read_file(prom) : "";
    if (text.find("quillhold_last_exit_status{repo=\"B\xc3\xbcro PC\",index=\"1\"} 12") !=
            std::string::npos &&
        text.find("quillhold_files_new{repo=\"Daten\",index=\"0\"} 4") != std::string::npos)
      break;
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_NE(text.find("quillhold_build_info{version=\"6.0\"} 1\n"), std::string::npos) << text;
  EXPECT_NE(text.find("quillhold_invalid_repositories 1\n"), std::string::npos) << text;
  EXPECT_NE(text.find("quillhold_update_check_success 0\n"), std::string::npos)
      << "this build has no update server: " << text;
  EXPECT_NE(
      text.find(
          "quillhold_last_success_timestamp_seconds{repo=\"B\xc3\xbcro PC\",index=\"1\"} 0\n"),
      std::string::npos)
      << text;
  EXPECT_NE(text.find("quillhold_data_added_bytes{repo=\"Daten\",index=\"0\"} 5120\n"),
            std::string::npos)
      << text;
  EXPECT_EQ(text.find("Kaputt"), std::string::npos) << text;
  const Json status = Json::parse(read_file(root / "status" / "quillhold-status.json"));
  ASSERT_EQ(status["repositories"].size(), 2u);
  EXPECT_EQ(status["repositories"][0]["last_result"], "success");
  EXPECT_EQ(status["repositories"][1]["exit_status"], 12);
  EXPECT_TRUE(status["repositories"][1]["last_success"].is_null());
  EXPECT_EQ(read_file(prom).find("Geheim"), std::string::npos);
  EXPECT_EQ(read_file(root / "status" / "quillhold-status.json").find("Geheim"), std::string::npos);
  service->signal(SIGTERM);
  EXPECT_EQ(service->wait_exit(), 0);
}

// The status of a restarted service with ALERTS: the last success that the state file
// remembers from the earlier start, while the new start's run fails.
TEST_F(MonitoredService, StatusKeepsTheLastSuccessAcrossARestart) {
  play("repo-a", SUMMARY + "\n", "", 0);
  configure({{"ALERTS", Json::object()},
             {"STATUS_DIR", (root / "status").string()},
             {"REPOSITORIES", {repo_record("Daten", "repo-a", root.string())}}});
  const fs::path prom = root / "status" / "quillhold.prom";
  const std::string success =
      "quillhold_last_success_timestamp_seconds{repo=\"Daten\",index=\"0\"} ";
  auto value_of = [&](const std::string& text) {
    auto at = text.find(success);
    return at == std::string::npos
               ? std::string()
               : text.substr(at + success.size(), text.find('\n', at) - at - success.size());
  };
  std::string first;
  {
    auto service = start();
    for (int i = 0; i < 300 && (first.empty() || first == "0"); ++i) {
      std::this_thread::sleep_for(100ms);
      if (fs::exists(prom)) first = value_of(read_file(prom));
    }
    service->signal(SIGTERM);
    EXPECT_EQ(service->wait_exit(), 0);
  }
  ASSERT_FALSE(first.empty());
  ASSERT_NE(first, "0") << read_file(prom);

  play("repo-a", "", "Fatal: unable to open repository\n", 1);
  fs::remove(prom);
  auto service = start();
  std::string text;
  for (int i = 0; i < 300; ++i) {
    std::this_thread::sleep_for(100ms);
    text = fs::exists(prom) ? read_file(prom) : "";
    if (text.find("quillhold_last_exit_status{repo=\"Daten\",index=\"0\"} 1\n") !=
        std::string::npos)
      break;
  }
  EXPECT_NE(text.find("quillhold_last_exit_status{repo=\"Daten\",index=\"0\"} 1\n"),
            std::string::npos)
      << text;
  EXPECT_EQ(value_of(text), first) << text;
  service->signal(SIGTERM);
  EXPECT_EQ(service->wait_exit(), 0);
}

// A watcher that is down: the backup runs and reports as ever, and one ERROR says so.
TEST_F(MonitoredService, WatcherThatIsDownLeavesTheBackupAlone) {
  play("repo-a", SUMMARY + "\n", "", 0);
  Json a = repo_record("Daten", "repo-a", "/data");
  configure({{"HEARTBEAT_URL", "https://127.0.0.1:" + std::to_string(test_mail::unused_port())},
             {"REPOSITORIES", {a}}});
  auto service = start();
  ASSERT_TRUE(service->wait_stderr("'snapshot_id': '0badc0de'")) << service->err();
  ASSERT_TRUE(service->wait_stdout("Job: Daten\n"));
  // The end ping follows the report; give it the moment it needs to fail.
  ASSERT_TRUE(service->wait_stderr("Konnte Mail nicht senden")) << service->err();
  std::this_thread::sleep_for(500ms);
  service->signal(SIGTERM);
  EXPECT_EQ(service->wait_exit(), 0);
  EXPECT_EQ(count(service->err(), "ERROR [quillhold] Heartbeat für Repo Daten nicht angekommen: "),
            1u)
      << service->err();
}

// Without the new keys the service pings nothing and writes no status anywhere.
TEST_F(MonitoredService, WithoutTheKeysNothingIsPingedOrWritten) {
  play("repo-a", SUMMARY + "\n", "", 0);
  configure({{"REPOSITORIES", {repo_record("Daten", "repo-a", "/data")}}});
  const std::size_t mark = recorder->requests().size();
  auto service = start();
  ASSERT_TRUE(service->wait_stderr("Konnte Mail nicht senden")) << service->err();
  service->signal(SIGTERM);
  EXPECT_EQ(service->wait_exit(), 0);
  EXPECT_EQ(recorder->requests().size(), mark);
  EXPECT_EQ(service->err().find("Heartbeat"), std::string::npos);
  EXPECT_EQ(service->err().find("Statusdateien"), std::string::npos);
}

// With ALERTS, a record whose backup hangs past its overdue limit shows as overdue in the
// status files while the run goes on: the alarm writes them, not a run's end.
TEST_F(MonitoredService, StatusShowsARecordOverdueWhileItsRunHangs) {
  play("repo-a", "", "", 0);
  write_file(root / "fake/repo-a/then", "sleep 60\n");
  Json a = repo_record("Daten", "repo-a", "/data");
  a["OVERDUE_AFTER_HOURS"] = 0.001;  // 3.6 s
  configure({{"ALERTS", Json::object()},
             {"STATUS_DIR", (root / "status").string()},
             {"REPOSITORIES", {a}}});
  auto service = start();
  const fs::path prom = root / "status" / "quillhold.prom";
  const std::string overdue = "quillhold_overdue{repo=\"Daten\",index=\"0\"} 1\n";
  std::string text;
  for (int i = 0; i < 300 && text.find(overdue) == std::string::npos; ++i) {
    std::this_thread::sleep_for(100ms);
    text = fs::exists(prom) ? read_file(prom) : "";
  }
  EXPECT_NE(text.find(overdue), std::string::npos) << text << service->err();
  EXPECT_NE(text.find("quillhold_last_run_timestamp_seconds{repo=\"Daten\",index=\"0\"} 0\n"),
            std::string::npos)
      << "no run has ended: " << text;
  service->signal(SIGTERM);
  EXPECT_EQ(service->wait_exit(), 0);
}

}  // namespace
}  // namespace testing_support
