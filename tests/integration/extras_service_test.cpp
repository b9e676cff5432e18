// Tests that run the built service with the keys beyond its own run: the list forms of
// FILES_TO_BACKUP and EXCLUDE_FILES, the commands before and after a backup, the spread
// start, low priority and shadow copies; with the real restic where restic speaks.
#include "integration/service_harness.h"

#include "app/start_delay/start_delay.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <regex>

namespace testing_support {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

bool wait_for_file(const fs::path& file) {
  for (int i = 0; i < 1000 && !fs::exists(file); ++i) std::this_thread::sleep_for(20ms);
  return fs::exists(file);
}

class ServiceExtras : public ::testing::Test {
 protected:
  ScratchDir dir;
  fs::path root = dir.path();
  fs::path fake = root / "fake";

  void configure(Json top) {
    if (!top.contains("LOG_LEVEL")) top["LOG_LEVEL"] = nullptr;
    write_file(root / "config.json", top.dump(2));
  }
  void use_real_restic() {
    fs::create_symlink("/usr/bin/restic", root / "work/quillhold_linux_64");
    ASSERT_EQ(std::system(("RESTIC_PASSWORD=test-password restic init -q -r " +
                           (root / "repo").string()).c_str()),
              0);
  }
  void use_fake_restic() {
    fs::copy_file(source_path("tests/fakes/fake_restic.sh"), root / "work/quillhold_linux_64");
    fs::create_directories(fake);
  }
  std::map<std::string, std::string> fake_env() { return {{"FAKE_RESTIC_DIR", fake.string()}}; }
  std::string restic(const std::string& command) {
    return run_command("RESTIC_PASSWORD=test-password restic -r " + (root / "repo").string() +
                       " " + command + " 2>&1");
  }
  // A shell script in the scratch directory, as a command's program.
  std::string script(const std::string& name, const std::string& body) {
    write_file(root / name, "#!/bin/sh\n" + body);
    fs::permissions(root / name, fs::perms(0755));
    return (root / name).string();
  }
};

// Paths with blanks as list elements, and several exclude patterns, reach the real restic
// one argument each.
TEST_F(ServiceExtras, ListsOfPathsAndPatternsAreBackedUpAsTheyStand) {
  use_real_restic();
  fs::create_directories(root / "Daten mit Leerzeichen/sub");
  write_file(root / "Daten mit Leerzeichen/behalten.txt", "ja");
  write_file(root / "Daten mit Leerzeichen/sub/weg.tmp", "nein");
  write_file(root / "Daten mit Leerzeichen/weg.log", "nein");
  write_file(root / "einzeln 'quote'.txt", "ja");
  Json repo = repo_record("Büro", (root / "repo").string(), "");
  repo["FILES_TO_BACKUP"] = {(root / "Daten mit Leerzeichen").string(),
                             (root / "einzeln 'quote'.txt").string()};
  repo["EXCLUDE_FILES"] = {"*.tmp", "*.log"};
  configure({{"REPOSITORIES", {repo}}});
  Service service(root);
  ASSERT_TRUE(service.wait_stderr("Backupprozess beendet: ")) << service.err();
  service.signal(SIGTERM);
  EXPECT_EQ(service.wait_exit(), 0);
  const std::string listing = restic("ls latest");
  EXPECT_NE(listing.find("/Daten mit Leerzeichen/behalten.txt"), std::string::npos) << listing;
  EXPECT_NE(listing.find("/einzeln 'quote'.txt"), std::string::npos) << listing;
  EXPECT_EQ(listing.find("weg."), std::string::npos) << listing;
}

// An empty path list, or an element that is no text, makes the record invalid with two
// ERROR lines naming the element; the other records run.
TEST_F(ServiceExtras, ListWithAFaultyElementMakesTheRecordInvalid) {
  use_fake_restic();
  Json empty = repo_record("Leer", "repo-a", "");
  empty["FILES_TO_BACKUP"] = Json::array();
  Json number = repo_record("Zahl", "repo-b", "/data");
  number["EXCLUDE_FILES"] = {"*.tmp", 7};
  Json good = repo_record("Gut", "repo-c", "");
  good["FILES_TO_BACKUP"] = {"/data"};
  configure({{"REPOSITORIES", {empty, number, good}}});
  Service service(root, fake_env());
  ASSERT_TRUE(wait_for_file(fake / "repo-c/call-1.args")) << service.err();
  service.signal(SIGTERM);
  EXPECT_EQ(service.wait_exit(), 0);
  const std::string err = service.err();
  EXPECT_NE(err.find("ERROR [quillhold] Repo Leer hat ungültige Konfiguration.\n"), std::string::npos);
  EXPECT_NE(err.find("ERROR [quillhold] Repo Leer: FILES_TO_BACKUP ist eine leere Liste.\n"),
            std::string::npos)
      << err;
  EXPECT_NE(err.find("ERROR [quillhold] Repo Zahl: EXCLUDE_FILES[1] muss nicht-leerer Text sein, "
                     "ist aber 7.\n"),
            std::string::npos)
      << err;
  EXPECT_FALSE(fs::exists(fake / "repo-a"));
  EXPECT_FALSE(fs::exists(fake / "repo-b"));
  EXPECT_EQ(read_file(fake / "repo-c/call-1.args"),
            "backup\n-r\nrepo-c\n--compression\nmax\n--json\n/data\n");
}

// A dump made before the backup is in the snapshot; the command after it learns the result
// and snapshot, and no command sees a secret. Each line of theirs is logged at INFO.
TEST_F(ServiceExtras, DumpBeforeTheBackupIsInTheSnapshotAndTheCommandAfterKnowsIt) {
  use_real_restic();
  fs::create_directories(root / "dumps");
  const std::string dump = script("pg_dump.sh",
                                  "echo '-- dump beginnt'\n"
                                  "echo \"CREATE TABLE kunden; -- $QUILLHOLD_REPO_NAME\" > \"$1\"\n"
                                  "echo 'Warnung: test-password' >&2\n"
                                  "echo before >> \"$2\"\n");
  // The service's own QUILLHOLD_ variables and every secret's; not those that the test's own
  // environment hands on (the test command exports QUILLHOLD_JOBS, for one).
  const std::string after = script("after.sh",
                                   "env | grep -E '^(QUILLHOLD_(EXIT_STATUS|REPO_NAME|RESULT|"
                                   "SNAPSHOT_ID)=|RESTIC_|AWS_)' | sort > \"$1\"\n"
                                   "echo after >> \"$2\"\n");
  const std::string order = (root / "order").string();
  Json repo = repo_record("Büro", (root / "repo").string(), (root / "dumps").string());
  repo["RUN_BEFORE"] = {{dump, (root / "dumps/db.sql").string(), order}};
  repo["RUN_AFTER"] = {{after, (root / "after.env").string(), order},
                       {"/bin/sh", "-c", "echo danach"}};
  configure({{"REPOSITORIES", {repo}}});
  Service service(root);
  ASSERT_TRUE(service.wait_stderr("RUN_AFTER (Büro): danach")) << service.err();
  service.signal(SIGTERM);
  EXPECT_EQ(service.wait_exit(), 0);
  EXPECT_EQ(restic("dump latest " + (root / "dumps/db.sql").string()),
            "CREATE TABLE kunden; -- Büro\n");
  EXPECT_EQ(read_file(root / "order"), "before\nafter\n");
  const std::string err = service.err();
  const auto before_line = err.find("INFO [quillhold] RUN_BEFORE (Büro): -- dump beginnt\n");
  const auto warning_line = err.find("INFO [quillhold] RUN_BEFORE (Büro): Warnung: ***\n");
  const auto summary = err.find("Backupprozess beendet: ");
  const auto after_line = err.find("INFO [quillhold] RUN_AFTER (Büro): danach\n");
  EXPECT_NE(before_line, std::string::npos) << err;
  EXPECT_NE(warning_line, std::string::npos) << err;
  EXPECT_LT(before_line, summary);
  EXPECT_LT(summary, after_line);
  EXPECT_NE(err.find("Repo Büro: RUN_BEFORE[0] (" + dump + ") endete mit Status 0."),
            std::string::npos);
  std::smatch id;
  ASSERT_TRUE(std::regex_search(err, id, std::regex("'snapshot_id': '([0-9a-f]+)'")));
  EXPECT_EQ(read_file(root / "after.env"),
            "QUILLHOLD_EXIT_STATUS=0\nQUILLHOLD_REPO_NAME=Büro\nQUILLHOLD_RESULT=success\n"
            "QUILLHOLD_SNAPSHOT_ID=" + id[1].str() + "\n");
  EXPECT_EQ(err.find("test-password"), std::string::npos);
}

// A command before the backup that fails: no restic, no later command, no command after;
// the run is a failure for the status files.
TEST_F(ServiceExtras, FailedPreparationRunsNoResticAndNothingAfterIt) {
  use_fake_restic();
  Json repo = repo_record("A", "repo-a", "/data");
  repo["RUN_BEFORE"] = {{"/bin/sh", "-c", "echo 'pg_dump: Verbindung abgelehnt'; exit 2"},
                        {"/bin/sh", "-c", "touch '" + (root / "later").string() + "'"}};
  repo["RUN_AFTER"] = {{"/bin/sh", "-c", "touch '" + (root / "after").string() + "'"}};
  configure({{"STATUS_DIR", (root / "status").string()}, {"REPOSITORIES", {repo}}});
  Service service(root, fake_env());
  const std::string failure =
      "Vorbereitung fehlgeschlagen: RUN_BEFORE[0] (/bin/sh) endete mit Status 2; letzte Zeilen: "
      "pg_dump: Verbindung abgelehnt";
  ASSERT_TRUE(service.wait_stderr("ERROR [quillhold] Repo A: " + failure + "\n")) << service.err();
  const fs::path status_file = root / "status/quillhold-status.json";
  Json status;
  for (int i = 0; i < 500; ++i) {
    if (fs::exists(status_file)) {
      status = Json::parse(read_file(status_file));
      if (!status["repositories"][0]["last_result"].is_null()) break;
    }
    std::this_thread::sleep_for(20ms);
  }
  service.signal(SIGTERM);
  EXPECT_EQ(service.wait_exit(), 0);
  EXPECT_EQ(status["repositories"][0]["last_result"], "not_started") << status.dump();
  EXPECT_FALSE(fs::exists(fake / "repo-a"));
  EXPECT_FALSE(fs::exists(root / "later"));
  EXPECT_FALSE(fs::exists(root / "after"));
  EXPECT_EQ(service.err().find("Job Backup A fehlgeschlagen"), std::string::npos) << service.err();
}

// Commands from a configuration that others may change do not run with the service's
// rights, and neither does the record's backup; one ERROR says so.
TEST_F(ServiceExtras, CommandsFromAConfigurationOthersMayChangeDoNotRun) {
  use_fake_restic();
  Json repo = repo_record("A", "repo-a", "/data");
  repo["RESTIC_PASSWORD"] = "";
  repo["RUN_BEFORE"] = {{"/bin/sh", "-c", "touch '" + (root / "ran").string() + "'"}};
  Json plain = repo_record("B", "repo-b", "/data");
  plain["RESTIC_PASSWORD"] = "";
  configure({{"REPOSITORIES", {repo, plain}}});
  fs::permissions(root / "config.json", fs::perms(0666));
  Service service(root, fake_env());
  ASSERT_TRUE(service.wait_stderr("Repo A: Vorbereitung fehlgeschlagen: die Befehle RUN_BEFORE "
                                  "und RUN_AFTER laufen nicht: ")) << service.err();
  ASSERT_TRUE(wait_for_file(fake / "repo-b/call-1.args"));
  service.signal(SIGTERM);
  EXPECT_EQ(service.wait_exit(), 0);
  const std::string file = fs::canonical(root).string() + "/config.json";
  EXPECT_EQ(count(service.err(), "ERROR [quillhold] Die Konfigurationsdatei " + file +
                                     " kann auch von anderen als ihrem Eigentümer geändert werden; "
                                     "die Befehle RUN_BEFORE und RUN_AFTER und die Backups der "
                                     "Repos A laufen nicht.\n"),
            1u)
      << service.err();
  EXPECT_FALSE(fs::exists(root / "ran"));
  EXPECT_FALSE(fs::exists(fake / "repo-a"));
}

// LOW_PRIORITY: restic at nice 19 in the idle I/O class, a record's value over the top
// level's. USE_FS_SNAPSHOT is refused on Linux and the record backs up without it. Without
// the keys, restic runs as the service does and no line of theirs is logged.
TEST_F(ServiceExtras, LowPriorityAndShadowCopyOnLinux) {
  use_fake_restic();
  Json quiet = repo_record("Leise", "repo-a", "/data");
  quiet["LOW_PRIORITY"] = true;
  quiet["USE_FS_SNAPSHOT"] = true;
  Json normal = repo_record("Normal", "repo-b", "/data");
  normal["LOW_PRIORITY"] = false;
  configure({{"REPOSITORIES", {quiet, normal}}});
  {
    Service service(root, fake_env());
    ASSERT_TRUE(wait_for_file(fake / "repo-a/call-1.args") && wait_for_file(fake / "repo-b/call-1.args"));
    service.signal(SIGTERM);
    EXPECT_EQ(service.wait_exit(), 0);
    EXPECT_NE(service.err().find("ERROR [quillhold] Repo Leise: USE_FS_SNAPSHOT (Schattenkopien) "
                                 "gibt es nur unter Windows; das Backup läuft ohne.\n"),
              std::string::npos)
        << service.err();
  }
  const std::string own = run_command("cut -d' ' -f19 /proc/" + std::to_string(::getpid()) + "/stat");
  for (const char* call : {"call-0.priority", "call-1.priority"}) {
    SCOPED_TRACE(call);
    EXPECT_EQ(read_file(fake / "repo-a" / call), "19\nidle\n");
    EXPECT_EQ(read_file(fake / "repo-b" / call).rfind(own, 0), 0u);
    EXPECT_EQ(read_file(fake / "repo-b" / call).find("idle"), std::string::npos);
  }
  EXPECT_EQ(read_file(fake / "repo-a/call-1.args"),
            "backup\n-r\nrepo-a\n--compression\nmax\n--json\n/data\n");

  // Top level on, and no other key of these: the same environment as ever.
  fs::remove_all(fake);
  fs::create_directories(fake);
  configure({{"LOW_PRIORITY", true}, {"REPOSITORIES", {repo_record("A", "repo-c", "/data")}}});
  Service service(root, fake_env());
  ASSERT_TRUE(wait_for_file(fake / "repo-c/call-1.args"));
  service.signal(SIGTERM);
  EXPECT_EQ(service.wait_exit(), 0);
  EXPECT_EQ(read_file(fake / "repo-c/call-1.priority"), "19\nidle\n");
  EXPECT_EQ(read_file(fake / "repo-c/call-1.env"), "RESTIC_PACK_SIZE=16\nRESTIC_PASSWORD=test-password\n");
  EXPECT_EQ(service.err().find("erster Lauf"), std::string::npos);
  EXPECT_EQ(service.err().find("RUN_"), std::string::npos);
}

// The first run waits for the record's offset in the window, which one INFO line and the
// status files name alike.
TEST_F(ServiceExtras, SpreadStartNamesEachFirstRun) {
  use_fake_restic();
  configure({{"START_DELAY_MAX_MINUTES", 1440},
             {"STATUS_DIR", (root / "status").string()},
             {"REPOSITORIES", {repo_record("A", "repo-a", "/data")}}});
  char host[256] = {};
  ::gethostname(host, sizeof host - 1);
  const auto offset = app::start_offset(host, 0, 1440);
  const auto before = std::chrono::system_clock::now();
  Service service(root, fake_env());
  ASSERT_TRUE(service.wait_stderr("INFO [quillhold] Repo A: erster Lauf um ")) << service.err();
  ASSERT_TRUE(wait_for_file(root / "status/quillhold-status.json"));
  const auto after = std::chrono::system_clock::now();
  // The schedule runs once the icon's line is out: a stop before it is a case of its own.
  ASSERT_TRUE(service.wait_stderr("Symbol im Infobereich wird nicht angezeigt")) << service.err();
  const std::string err = service.err();
  service.signal(SIGTERM);
  EXPECT_EQ(service.wait_exit(), 0);
  std::smatch when;
  ASSERT_TRUE(std::regex_search(
      err, when, std::regex("Repo A: erster Lauf um (\\d{4})-(\\d\\d)-(\\d\\d) (\\d\\d):(\\d\\d):(\\d\\d)\n")));
  std::tm local{};
  local.tm_year = std::stoi(when[1]) - 1900;
  local.tm_mon = std::stoi(when[2]) - 1;
  local.tm_mday = std::stoi(when[3]);
  local.tm_hour = std::stoi(when[4]);
  local.tm_min = std::stoi(when[5]);
  local.tm_sec = std::stoi(when[6]);
  local.tm_isdst = -1;
  const auto first = std::chrono::system_clock::from_time_t(std::mktime(&local));
  using std::chrono::seconds;
  EXPECT_GE(first, std::chrono::floor<seconds>(before + offset) - seconds(1));
  EXPECT_LE(first, after + offset);
  char utc[32];
  const std::time_t t = std::chrono::system_clock::to_time_t(first);
  std::strftime(utc, sizeof utc, "%Y-%m-%dT%H:%M:%SZ", std::gmtime(&t));
  const Json status = Json::parse(read_file(root / "status/quillhold-status.json"));
  EXPECT_EQ(status["repositories"][0]["next_run"], utc) << status.dump();
  if (offset > seconds(600)) {
    EXPECT_FALSE(fs::exists(fake / "repo-a"));
  }
}

}  // namespace
}  // namespace testing_support
