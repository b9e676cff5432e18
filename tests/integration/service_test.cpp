// Tests that run the built service in a scratch directory, with the real restic or the
// scripted stand-in, and look at what an administrator sees.
#include "integration/service_harness.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <set>

namespace testing_support {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

class ServiceTest : public ::testing::Test {
 protected:
  ScratchDir dir;
  // Members are initialised in declaration order, so dir must stay above root, and root above
  // fake.
  fs::path root = dir.path();
  fs::path fake = root / "fake";

  // Replaces the whole file. The default log_level is written as JSON null, which keeps the key
  // present; a missing LOG_LEVEL is a start-up error.
  void config(const std::vector<Json>& repos, Json log_level = nullptr) {
    Json config = Json::object();
    config["LOG_LEVEL"] = log_level;
    config["REPOSITORIES"] = Json(repos);
    write_file(root / "config.json", config.dump(2));
  }
  void use_fake_restic() {
    // copy_file throws when the target exists, so a test that calls this twice must remove the
    // binary first.
    fs::copy_file(source_path("tests/fakes/fake_restic.sh"), root / "work/quillhold_linux_64");
    fs::create_directories(fake);
  }
  // The stand-in's folder for the repository `url`.
  fs::path played(const std::string& url) {
    // May be called repeatedly for one url: an existing folder is kept. The url doubles as a
    // folder name below fake, hence the short relative names in these tests.
    fs::create_directories(fake / url);
    return fake / url;
  }
  std::map<std::string, std::string> fake_env() { return {{"FAKE_RESTIC_DIR", fake.string()}}; }
  Json fake_repo(const std::string& name, const std::string& url) {
    return repo_record(name, url, "/data");
  }
};

TEST_F(ServiceTest, RealResticBacksUpExcludesAndLogsTheSummary) {
  fs::create_directories(root / "data/sub");
  write_file(root / "data/keep.txt", "keep me");
  write_file(root / "data/sub/skip.tmp", "leave me out");
  std::string repo_url = (root / "repo").string();
  ASSERT_EQ(std::system(("RESTIC_PASSWORD=test-password restic init -q -r " + repo_url).c_str()), 0);
  fs::create_symlink("/usr/bin/restic", root / "work/quillhold_linux_64");
  Json repo = repo_record("Büro Nord", repo_url, (root / "data").string());
  repo["EXCLUDE_FILES"] = "*.tmp";
  config({repo});

  Service service(root);
  ASSERT_TRUE(service.wait_stderr("Backupprozess beendet: {'message_type': 'summary', ")) << service.err();
  service.signal(SIGTERM);
  EXPECT_EQ(service.wait_exit(), 0);

  std::string out = service.out();
  EXPECT_EQ(out.rfind(module_dir_line() + "Job: Büro Nord\n", 0), 0u) << out;
  EXPECT_NE(out.find("Typ: summary Daten: {'message_type': 'summary', 'files_new': 1,"), std::string::npos) << out;
  EXPECT_NE(service.err().find("INFO [main] Quillhold 6.0"), std::string::npos);
  EXPECT_NE(service.err().find("Füge Repo Büro Nord zum Scheduler hinzu."), std::string::npos);

  std::string listing = run_command("RESTIC_PASSWORD=test-password restic -r " + repo_url + " ls latest");
  EXPECT_NE(listing.find("/keep.txt"), std::string::npos) << listing;
  EXPECT_EQ(listing.find("skip.tmp"), std::string::npos) << listing;
}

TEST_F(ServiceTest, EchoesEveryKindOfLineAndHandsOnTheSummary) {
  use_fake_restic();
  auto dir = played("repo-a");
  // Mixes the line forms to be handled: empty and blank lines, surrounding spaces, CRLF, a bare
  // carriage return as line end, a byte that is not UTF-8, and a last line without an end.
  write_file(dir / "stdout",
             "\n   \n"
             "  {\"message_type\":\"status\",\"percent_done\":0.5,\"current_files\":[\"/data/Grüße.txt\"]}  \r\n"
             "not json at all\r"
             "{\"message_type\": \"verbose_status\", \"item\": \"bad \xff byte\"}\n"
             "{\"message_type\":\"summary\",\"files_new\":3,\"files_changed\":0,\"dirs_new\":0,"
             "\"dirs_changed\":0,\"total_duration\":12.9,\"snapshot_id\":\"abc\"}\n"
             "{\"message_type\":\"status\",\"after\":true}");
  write_file(dir / "exit", "3");
  config({fake_repo("A", "repo-a")});
  Service service(root, fake_env());
  // This is the last line played, so everything before it has been echoed once it appears.
  ASSERT_TRUE(service.wait_stdout("{'message_type': 'status', 'after': True}")) << service.out();
  service.signal(SIGINT);
  EXPECT_EQ(service.wait_exit(), 0);
  // Compares the whole output, so an extra line fails as well. Blank lines leave no trace, the
  // bare \xff becomes U+FFFD (EF BF BD), and JSON true is shown as True.
  EXPECT_EQ(service.out(),
            module_dir_line() +
            "Job: A\n"
            "Typ: status Daten: {'message_type': 'status', 'percent_done': 0.5, 'current_files': ['/data/Grüße.txt']}\n"
            "Kein gültiges JSON: not json at all\n"
            "Typ: verbose_status Daten: {'message_type': 'verbose_status', 'item': 'bad \xEF\xBF\xBD byte'}\n"
            "Typ: summary Daten: {'message_type': 'summary', 'files_new': 3, 'files_changed': 0, 'dirs_new': 0, "
            "'dirs_changed': 0, 'total_duration': 12.9, 'snapshot_id': 'abc'}\n"
            "Typ: status Daten: {'message_type': 'status', 'after': True}\n");
  EXPECT_NE(service.err().find("INFO [root] Backupprozess beendet: {'message_type': 'summary', 'files_new': 3, "
                               "'files_changed': 0, 'dirs_new': 0, 'dirs_changed': 0, "
                               "'total_duration': 12.9, 'snapshot_id': 'abc'}"),
            std::string::npos)
      << service.err();
}

// [1, 2] is valid JSON but not an object, unlike plain text, which is merely echoed as invalid and
// passed over.
TEST_F(ServiceTest, LineThatIsNoObjectEndsTheRunButNotTheService) {
  use_fake_restic();
  auto dir = played("repo-a");
  write_file(dir / "stdout", "{\"message_type\":\"status\"}\n[1, 2]\n{\"message_type\":\"summary\"}\n");
  config({fake_repo("A", "repo-a")});
  Service service(root, fake_env());
  ASSERT_TRUE(service.wait_stderr("ERROR [quillhold] Job Backup A fehlgeschlagen")) << service.err();
  EXPECT_NE(service.err().find("restic hat eine Zeile geschrieben, die kein JSON-Objekt ist: [1, 2]"),
            std::string::npos);
  service.signal(SIGTERM);
  EXPECT_EQ(service.wait_exit(), 0);
  // The echo stops before the array, and the summary after it is neither echoed nor logged.
  EXPECT_EQ(service.out(), module_dir_line() + "Job: A\nTyp: status Daten: {'message_type': 'status'}\n");
  EXPECT_EQ(service.err().find("Backupprozess beendet"), std::string::npos);
}

// "./quillhold_linux_64" alone does not tell an administrator that restic is missing, nor where.
TEST_F(ServiceTest, ResticThatCannotBeStartedIsNamedWithItsAbsolutePath) {
  config({fake_repo("A", "repo-a")});
  Service service(root);
  ASSERT_TRUE(service.wait_stderr("ERROR [quillhold] Job Backup A fehlgeschlagen")) << service.err();
  EXPECT_TRUE(service.wait_stderr(
      "restic (./quillhold_linux_64, " + fs::canonical(root / "work").string() +
      "/quillhold_linux_64) konnte nicht gestartet werden"))
      << service.err();
  service.signal(SIGTERM);
  EXPECT_EQ(service.wait_exit(), 0);
}

// A configuration with passwords that other users may read, write or run: said once at
// start-up, naming what they may do, with the remedy; the service runs all the same.
// Private, or without passwords, nothing is said. A file others could only write (0602)
// was called readable.
TEST_F(ServiceTest, ConfigurationReadableByOthersWithPasswordsIsReported) {
  use_fake_restic();
  struct Case {
    fs::perms mode;
    const char* password;  // RESTIC_PASSWORD
    const char* reported;  // what others may do; nullptr: nothing is said
  } cases[] = {
      {fs::perms(0644), "test-password", "lesbar"},
      {fs::perms(0604), "test-password", "lesbar"},
      {fs::perms(0602), "test-password", "schreibbar"},
      {fs::perms(0606), "test-password", "lesbar und schreibbar"},
      {fs::perms(0601), "test-password", "ausführbar"},
      {fs::perms(0640), "test-password", nullptr},
      {fs::perms(0600), "test-password", nullptr},
      {fs::perms(0644), "", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.mode));
    Json repo = fake_repo("A", "repo-a");
    repo["RESTIC_PASSWORD"] = c.password;
    config({repo});
    fs::permissions(root / "config.json", c.mode);
    Service service(root, fake_env());
    ASSERT_TRUE(service.wait_stderr("Füge Repo A zum Scheduler hinzu.")) << service.err();
    std::string file = fs::canonical(root).string() + "/config.json";
    const std::string start = "ERROR [quillhold] Konfigurationsdatei " + file +
                              " enthält Passwörter und ist für andere Benutzer ";
    EXPECT_EQ(service.err().find(start) != std::string::npos, c.reported != nullptr)
        << service.err();
    if (c.reported) {
      EXPECT_NE(service.err().find(start + c.reported + "; nur der Dienst sollte sie lesen "
                                   "können: chmod 600 " + file + "\n"),
                std::string::npos)
          << service.err();
    }
    service.signal(SIGTERM);
    EXPECT_EQ(service.wait_exit(), 0);
  }
}

TEST_F(ServiceTest, ArgumentsAndEnvironmentPerRepository) {
  use_fake_restic();
  Json s3 = fake_repo("S3 repo", "repo-s3");
  s3["REPO_BACKEND"] = "S3";
  s3["AWS_ACCESS_KEY_ID"] = "AKIDTEST";
  s3["AWS_SECRET_ACCESS_KEY"] = "s3-secret";
  s3["FILES_TO_BACKUP"] = "/home \"/srv/my data\" a\\ b";
  s3["EXCLUDE_FILES"] = "*.iso";
  Json local = fake_repo("Local", "repo-local");
  local["AWS_ACCESS_KEY_ID"] = "not-for-local";
  local["AWS_SECRET_ACCESS_KEY"] = "not-for-local";
  Json rest = fake_repo("Rest", "repo-rest");
  rest["REPO_BACKEND"] = "REST";
  rest["REST_USER"] = "ru";
  rest["REST_PASSWORD"] = "rest-secret";
  played("repo-local");
  write_file(played("repo-local") / "unlock_exit", "1");  // the backup follows all the same
  config({s3, local, rest});
  Service service(root, fake_env());
  for (const char* url : {"repo-s3", "repo-local", "repo-rest"})
    ASSERT_TRUE(service.wait_stdout("Job: ") && [&] {
      for (int i = 0; i < 500 && !fs::exists(fake / url / "call-1.pid"); ++i) std::this_thread::sleep_for(20ms);
      return fs::exists(fake / url / "call-1.pid");
    }()) << url;
  service.signal(SIGTERM);
  EXPECT_EQ(service.wait_exit(), 0);

  EXPECT_EQ(read_file(fake / "repo-s3/call-0.args"), "-r\nrepo-s3\nunlock\n");
  EXPECT_EQ(read_file(fake / "repo-s3/call-1.args"),
            "backup\n-r\nrepo-s3\n--compression\nmax\n--json\n/home\n/srv/my data\na b\n--exclude=*.iso\n");
  EXPECT_EQ(read_file(fake / "repo-local/call-1.args"),
            "backup\n-r\nrepo-local\n--compression\nmax\n--json\n/data\n");
  const std::pair<const char*, const char*> envs[] = {
      {"repo-s3", "AWS_ACCESS_KEY_ID=AKIDTEST\nAWS_SECRET_ACCESS_KEY=s3-secret\nRESTIC_PACK_SIZE=16\nRESTIC_PASSWORD=test-password\n"},
      {"repo-local", "RESTIC_PACK_SIZE=16\nRESTIC_PASSWORD=test-password\n"},
      {"repo-rest", "RESTIC_PACK_SIZE=16\nRESTIC_PASSWORD=test-password\nRESTIC_REST_PASSWORD=rest-secret\nRESTIC_REST_USERNAME=ru\n"},
  };
  // restic at the service's own priority, as the service runs it without LOW_PRIORITY.
  const std::string own = run_command("cut -d' ' -f19 /proc/" + std::to_string(::getpid()) + "/stat");
  for (const auto& [url, env] : envs) {
    SCOPED_TRACE(url);
    EXPECT_EQ(read_file(fake / url / "call-0.env"), env);
    EXPECT_EQ(read_file(fake / url / "call-1.env"), env);
    for (const char* call : {"call-0.priority", "call-1.priority"}) {
      EXPECT_EQ(read_file(fake / url / call).rfind(own, 0), 0u) << read_file(fake / url / call);
      EXPECT_EQ(read_file(fake / url / call).find("idle"), std::string::npos);
    }
  }
  // Secrets stay out of the service's own output.
  for (const char* secret : {"s3-secret", "rest-secret", "test-password"}) {
    EXPECT_EQ(service.out().find(secret), std::string::npos);
    EXPECT_EQ(service.err().find(secret), std::string::npos);
  }
}

TEST_F(ServiceTest, ResticStandardErrorIsDrainedAndLogged) {
  use_fake_restic();
  auto dir = played("repo-a");
  std::string flood;
  // About 1.5 MB, far more than a Linux pipe holds by default. If the service did not read
  // standard error while the run goes on, restic would block on writing and the summary would
  // never be logged.
  for (int i = 0; i < 40000; ++i) flood += "warning: cannot read /data/file-" + std::to_string(i) + "\n";
  write_file(dir / "stderr", flood + "Fatal: the last word\n");
  write_file(dir / "stdout", "{\"message_type\":\"summary\"}\n");
  config({fake_repo("A", "repo-a")});
  Service service(root, fake_env());
  // The failure message is cut to 2000 characters because the log holds the flood.
  ASSERT_TRUE(service.wait_stderr("Backupprozess beendet")) << service.err().substr(0, 2000);
  // The last line proves that reading went on to the end of the flood.
  EXPECT_TRUE(service.wait_stderr("ERROR [quillhold] restic (A): Fatal: the last word"));
  service.signal(SIGTERM);
  EXPECT_EQ(service.wait_exit(), 0);
}

// restic's error lines may hold terminal escapes. Each reaches standard error and the log
// file as one record, its text kept and its control characters escaped.
TEST_F(ServiceTest, ResticErrorLinesAreLoggedWithTheirControlCharactersEscaped) {
  use_fake_restic();
  // Raw line and its expected form. The lone \xfc is not valid UTF-8 and appears as \xfc; C2 9B is
  // the UTF-8 form of control character U+009B and appears as \x9b. The literal is split before
  // 31mrot because a hex escape would otherwise swallow the digits.
  const std::pair<std::string, std::string> lines[] = {
      {"\x1b[2KFatal: unable to open config file", "\\x1b[2KFatal: unable to open config file"},
      {"Warnung\x07 f\xfc" "r /data\rneu", "Warnung\\x07 f\\xfcr /data\\rneu"},
      {"\xc2\x9b" "31mrot", "\\x9b31mrot"},
  };
  std::string written;
  for (const auto& [raw, shown] : lines) written += raw + "\n";
  write_file(played("repo-a") / "stderr", written);
  write_file(played("repo-a") / "stdout", "{\"message_type\":\"summary\"}\n");
  // INFO makes the service write backup.log, which is checked below together with standard error.
  config({fake_repo("A", "repo-a")}, "INFO");
  Service service(root, fake_env());
  ASSERT_TRUE(service.wait_stderr("Backupprozess beendet")) << service.err();
  service.signal(SIGTERM);
  EXPECT_EQ(service.wait_exit(), 0);
  for (const std::string& log : {service.err(), read_file(root / "backup.log")}) {
    for (const auto& [raw, shown] : lines)
      EXPECT_NE(log.find(" ERROR [quillhold] restic (A): " + shown + "\n"), std::string::npos) << log;
    // No raw escape, bell or carriage return may remain anywhere. The line feed is not in the set,
    // since it ends each record.
    EXPECT_EQ(log.find_first_of("\x1b\x07\r"), std::string::npos) << log;
  }
}

TEST_F(ServiceTest, EchoFollowsResticLiveThroughAPipe) {
  use_fake_restic();
  auto dir = played("repo-a");
  write_file(dir / "stdout", "{\"message_type\":\"status\",\"n\":1}\n");
  // restic stays quiet until the test has seen the first record.
  write_file(dir / "then", "while [ ! -e \"$dir/go\" ]; do sleep 0.05; done\n"
                           "echo '{\"message_type\":\"summary\",\"n\":2}'\n");
  config({fake_repo("A", "repo-a")});
  Service service(root, fake_env());
  ASSERT_TRUE(service.wait_stdout("Typ: status Daten: {'message_type': 'status', 'n': 1}\n")) << service.out() << service.err();
  // Its existence is the signal; the content does not matter.
  write_file(dir / "go", "");
  EXPECT_TRUE(service.wait_stdout("Typ: summary"));
  service.signal(SIGTERM);
  EXPECT_EQ(service.wait_exit(), 0);
}

TEST_F(ServiceTest, ResticKilledMidRunGivesNoSummaryAndTheServiceGoesOn) {
  use_fake_restic();
  auto dir = played("repo-a");
  write_file(dir / "stdout", "{\"message_type\":\"status\"}\n");
  write_file(dir / "then", "kill -9 $$\n");
  Json never = fake_repo("B", "repo-b");
  never["BACKUP_INTERVAL"] = 0.02;  // runs again after 1.2 s: proof that the service goes on
  write_file(played("repo-b") / "stdout", "{\"message_type\":\"status\"}\n");
  config({fake_repo("A", "repo-a"), never});
  Service service(root, fake_env());
  ASSERT_TRUE(service.wait_stdout("Job: A\n"));
  // Each run makes two calls, so B's first run is call-0 and call-1, and call-3 is the backup of
  // its second.
  for (int i = 0; i < 500 && !fs::exists(fake / "repo-b/call-3.pid"); ++i) std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(fs::exists(fake / "repo-b/call-3.pid"));  // B's second run
  service.signal(SIGTERM);
  EXPECT_EQ(service.wait_exit(), 0);
  EXPECT_EQ(service.err().find("Backupprozess beendet"), std::string::npos);
  // No backup run failed (the update checks of a development run without an update
  // server do, and say so).
  EXPECT_EQ(service.err().find("Job Backup"), std::string::npos) << service.err();
  // Issue 8: a run without summary left only a DEBUG line; it is an ERROR with the status
  // (and still no mail).
  EXPECT_NE(service.err().find("ERROR [quillhold] Repo A: restic endete ohne Zusammenfassung (Status -9)"),
            std::string::npos)
      << service.err();
  // B ends normally, yet without a summary: status 0 alone does not count as a finished backup.
  EXPECT_NE(service.err().find("ERROR [quillhold] Repo B: restic endete ohne Zusammenfassung (Status 0)"),
            std::string::npos);
  EXPECT_EQ(service.err().find("Konnte Mail nicht senden"), std::string::npos);
}

// Issue 8: a number past the double range in the summary made the document reader throw,
// so the run ended without a report; it reads as the echo shows it (inf).
TEST_F(ServiceTest, SummaryWithANumberPastTheDoubleRangeIsReported) {
  use_fake_restic();
  // A double ends near 1.8e308, so 1e999 and 1e400 both read as infinity. In the first summary it
  // stands in data_added and the report is still built; in the second it stands in dirs_changed,
  // which must be a whole number.
  write_file(played("repo-a") / "stdout",
             "{\"message_type\":\"summary\",\"files_new\":1,\"files_changed\":0,\"dirs_new\":0,"
             "\"dirs_changed\":0,\"data_added\":1e999,\"total_duration\":2.5,\"snapshot_id\":\"abc\"}\n"
             "{\"message_type\":\"summary\",\"snapshot_id\":\"x\",\"snapshot_id\":\"def\",\"files_new\":1,"
             "\"files_changed\":0,\"dirs_new\":0,\"dirs_changed\":1e400,\"total_duration\":1}\n");
  config({fake_repo("A", "repo-a")});
  Service service(root, fake_env());
  // Without mail settings each report fails at sending, which proves it was built; the
  // second summary's dirs_changed (inf) is no count, which ends the run.
  ASSERT_TRUE(service.wait_stderr("Job Backup A fehlgeschlagen")) << service.err();
  service.signal(SIGTERM);
  EXPECT_EQ(service.wait_exit(), 0);
  const std::string err = service.err();
  EXPECT_NE(err.find("Backupprozess beendet: {'message_type': 'summary', 'files_new': 1, 'files_changed': 0, "
                     "'dirs_new': 0, 'dirs_changed': 0, 'data_added': inf, "),
            std::string::npos)
      << err;
  // snapshot_id occurs twice in the second summary; the later value, def, replaces x.
  EXPECT_NE(err.find("'snapshot_id': 'def', "), std::string::npos) << err;
  std::size_t reports = 0;
  // Moving on by one from each hit counts every occurrence.
  for (auto at = err.find("Konnte Mail nicht senden"); at != std::string::npos;
       at = err.find("Konnte Mail nicht senden", at + 1))
    ++reports;
  EXPECT_EQ(reports, 1u) << err;
  // The value shows as null because JSON has no infinity and nlohmann's dump writes null for it.
  EXPECT_NE(err.find("Zusammenfassung: das Feld dirs_changed ist keine ganze Zahl: null"), std::string::npos) << err;
}

// Issue 8: a run still going when it fell due again was only a DEBUG line.
TEST_F(ServiceTest, FirstOverlapOfARunIsAnErrorWithItsDuration) {
  use_fake_restic();
  // The run lasts 2 seconds while the job falls due every 0.3, so several turns are missed during
  // this one run.
  write_file(played("repo-a") / "then", "sleep 2\n");
  Json repo = fake_repo("A", "repo-a");
  repo["BACKUP_INTERVAL"] = 0.005;  // 0.3 s
  config({repo}, "INFO");
  Service service(root, fake_env());
  ASSERT_TRUE(service.wait_stderr("restic endete ohne Zusammenfassung")) << service.err();
  // Stopped as soon as the first run has ended, since a further run would report an overlap of its
  // own and upset the count.
  service.signal(SIGTERM);
  EXPECT_EQ(service.wait_exit(), 0);
  const std::string log = read_file(root / "backup.log");
  // The first overlap comes after a fraction of a minute, which is shown as 0 whole minutes.
  const std::string skip = "ERROR [quillhold] Job Backup A läuft seit 0 Minuten noch und wird nicht ein zweites Mal gestartet.";
  auto first = log.find(skip);
  ASSERT_NE(first, std::string::npos) << log;
  // Later missed turns of the same run are DEBUG, below this threshold.
  EXPECT_EQ(log.find(skip, first + 1), std::string::npos) << log;
}

TEST_F(ServiceTest, EndingTheServiceStopsAndReapsRestic) {
  // SIGTERM and SIGINT let the service shut down by itself; SIGKILL gives it no chance to act.
  for (int sig : {SIGTERM, SIGINT, SIGKILL}) {
    SCOPED_TRACE(sig);
    fs::remove_all(fake);
    fs::remove(root / "work/quillhold_linux_64");
    use_fake_restic();
    // This restic never ends by itself, so its end must come from the service's.
    write_file(played("repo-a") / "then", "while :; do sleep 0.1; done\n");
    config({fake_repo("A", "repo-a")});
    Service service(root, fake_env());
    auto pid_file = fake / "repo-a/call-1.pid";
    // Waits for content rather than existence, as the file may exist before the id is in it and
    // std::stoi throws on an empty string.
    for (int i = 0; i < 500 && read_file(pid_file).empty(); ++i) std::this_thread::sleep_for(20ms);
    pid_t restic = std::stoi(read_file(pid_file));
    ASSERT_TRUE(process_alive(restic));
    service.signal(sig);
    // SIGKILL cannot be caught, so it shows as the negated signal; the other two end in a regular
    // exit with 0.
    EXPECT_EQ(service.wait_exit(), sig == SIGKILL ? -SIGKILL : 0);
    // Even a service killed outright takes its restic along.
    for (int i = 0; i < 500 && process_alive(restic); ++i) std::this_thread::sleep_for(20ms);
    EXPECT_FALSE(process_alive(restic));
  }
}

TEST_F(ServiceTest, StartUpFailuresNameTheCause) {
  struct Case {
    const char* name;
    std::string config;  // empty: no file
    std::string message;
  };
  // The file is named by its absolute path: an administrator reading the journal does not
  // know the working directory it is relative to.
  const std::string file = fs::canonical(root).string() + "/config.json";
  const Case cases[] = {
      {"missing", "", "Konfigurationsdatei " + file + " nicht gefunden"},
      {"bad JSON", "{\n \"LOG_LEVEL\": nul\n}", "Konfigurationsdatei " + file + ", Zeile 2, Spalte"},
      {"not an object", "[]", "oberste Ebene ist kein JSON-Objekt"},
      {"no LOG_LEVEL", R"({"REPOSITORIES": []})", "der Schlüssel LOG_LEVEL fehlt"},
      {"no REPOSITORIES", R"({"LOG_LEVEL": null})", "der Schlüssel REPOSITORIES fehlt"},
      {"no REPO_NAME", R"({"LOG_LEVEL": null, "REPOSITORIES": [{"FILES_TO_BACKUP": null}]})",
       "REPOSITORIES[0] hat keinen REPO_NAME"},
  };
  use_fake_restic();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(root / "config.json");
    if (!c.config.empty()) write_file(root / "config.json", c.config);
    Service service(root, fake_env());
    EXPECT_EQ(service.wait_exit(), 1);
    EXPECT_NE(service.err().find(c.message), std::string::npos) << service.err();
    // The module directory is written before anything else, the configuration included.
    EXPECT_EQ(service.out(), module_dir_line());
  }
}

// The two options answer and end: no lock is taken, no log file or other file written, no
// restic started; only the service itself does any of that.
TEST_F(ServiceTest, OptionsAnswerAndEndWithoutALockOrAFileWritten) {
  struct Case {
    std::vector<std::string> args;
    bool config;
    int status;
    std::string out;  // exact
    std::string err;  // contained
  };
  const std::string version = "Quillhold 6.0\n";
  const Case cases[] = {
      {{"--version"}, true, 0, version, ""},
      {{"--self-test"}, true, 0, module_dir_line() + version, "INFO [main] Quillhold 6.0"},
      {{"--self-test"}, false, 1, module_dir_line(),
       "Konfigurationsdatei " + (root / "config.json").string() + " nicht gefunden"},
  };
  use_fake_restic();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.front() + (c.config ? "" : ", no configuration"));
    fs::remove(root / "config.json");
    if (c.config) config({fake_repo("Büro", "played")}, "DEBUG");
    std::set<fs::path> before;
    for (const auto& entry : fs::recursive_directory_iterator(root)) before.insert(entry.path());
    Service service(root, fake_env(), c.args);
    EXPECT_EQ(service.wait_exit(), c.status);
    EXPECT_EQ(service.out(), c.out);
    EXPECT_NE(service.err().find(c.err), std::string::npos) << service.err();
    std::set<fs::path> after;
    for (const auto& entry : fs::recursive_directory_iterator(root)) after.insert(entry.path());
    EXPECT_EQ(after, before);
  }
}

// A unit file or a task that passes arguments must not stop the backups: every argument list
// but one of the two options alone starts the service exactly as none does, and nothing is
// said about the arguments.
TEST_F(ServiceTest, AnyOtherArgumentsAreIgnoredAndTheServiceRuns) {
  const std::vector<std::string> cases[] = {
      {},
      {"--help"},
      {"-h"},
      {"-v", "--config", "/x", "extra words"},
      {""},
      {"--self-test", "extra"},
      {"--version", "--version"},
  };
  use_fake_restic();
  write_file(played("repo-a") / "stdout",
             "{\"message_type\":\"summary\",\"files_new\":1,\"snapshot_id\":\"abc\"}\n");
  config({fake_repo("Büro", "repo-a")});
  const std::string expected_out =
      module_dir_line() + "Job: Büro\n" +
      "Typ: summary Daten: {'message_type': 'summary', 'files_new': 1, 'snapshot_id': 'abc'}\n";
  for (const auto& args : cases) {
    std::string shown;
    for (const auto& arg : args) shown += "[" + arg + "]";
    SCOPED_TRACE(shown.empty() ? "(none)" : shown);
    Service service(root, fake_env(), args);
    ASSERT_TRUE(service.wait_stderr("Backupprozess beendet")) << service.err();
    service.signal(SIGTERM);
    EXPECT_EQ(service.wait_exit(), 0);
    EXPECT_EQ(service.out(), expected_out);
    const std::string err = service.err();
    EXPECT_NE(err.find("Füge Repo Büro zum Scheduler hinzu."), std::string::npos) << err;
    for (const char* unsaid : {"Aufruf", "extra", "--config", "--help"})
      EXPECT_EQ(err.find(unsaid), std::string::npos) << unsaid << " in " << err;
  }
}

// A valid record that every run fails on is scheduled all the same, named with its key and
// the type it needs before its first run; the self-test names it too and still passes (it is
// the configuration's problem, not the version's).
TEST_F(ServiceTest, ValidRecordThatEveryRunFailsOnIsNamedBeforeItsFirstRun) {
  use_fake_restic();
  Json no_exclude = fake_repo("Büro", "repo-a");
  no_exclude.erase("EXCLUDE_FILES");
  Json url_number = fake_repo("Lager", "repo-b");
  url_number["REPO_URL"] = 5;
  config({no_exclude, url_number});
  const std::string fails = "; jedes Backup dieses Repositorys schlägt so fehl.";
  const std::string named[] = {
      "ERROR [quillhold] Repo Büro: der Schlüssel EXCLUDE_FILES fehlt (erwartet: Text)" + fails,
      "ERROR [quillhold] Repo Lager: REPO_URL muss Text sein, ist aber number" + fails,
  };
  {
    Service service(root, fake_env());
    ASSERT_TRUE(service.wait_stderr("Job Backup Lager fehlgeschlagen")) << service.err();
    ASSERT_TRUE(service.wait_stderr("Job Backup Büro fehlgeschlagen")) << service.err();
    service.signal(SIGTERM);
    EXPECT_EQ(service.wait_exit(), 0);
    const std::string err = service.err();
    for (const auto& line : named) {
      SCOPED_TRACE(line);
      const auto at = err.find(line);
      ASSERT_NE(at, std::string::npos) << err;
      EXPECT_LT(at, err.find("Job Backup")) << err;
    }
    EXPECT_NE(err.find("Füge Repo Büro zum Scheduler hinzu."), std::string::npos) << err;
    EXPECT_NE(err.find("Füge Repo Lager zum Scheduler hinzu."), std::string::npos) << err;
  }
  Service self_test(root, fake_env(), {"--self-test"});
  EXPECT_EQ(self_test.wait_exit(), 0);
  EXPECT_EQ(self_test.out(), module_dir_line() + "Quillhold 6.0\n");
  for (const auto& line : named) EXPECT_NE(self_test.err().find(line), std::string::npos) << line;
}

TEST_F(ServiceTest, LogLevelChoosesThresholdAndFile) {
  use_fake_restic();
  // A complete summary: the run reaches its end (and its last DEBUG record) after the report.
  write_file(played("repo-a") / "stdout",
             "{\"message_type\":\"summary\",\"files_new\":0,\"files_changed\":0,\"dirs_new\":0,"
             "\"dirs_changed\":0,\"total_duration\":0.5,\"snapshot_id\":\"abc\"}\n");
  Json bad = fake_repo("Kaputt", "repo-x");
  bad["REPO_BACKEND"] = "s3";
  write_file(root / "backup.log", "earlier line\n");
  config({fake_repo("A", "repo-a"), bad, fake_repo("C", "repo-c")}, "INFO");
  {
    Service service(root, fake_env());
    ASSERT_TRUE(service.wait_stderr("Backupprozess beendet"));
    service.signal(SIGTERM);
    EXPECT_EQ(service.wait_exit(), 0);
  }
  std::string log = read_file(root / "backup.log");
  EXPECT_EQ(log.rfind("earlier line\n", 0), 0u);
  // The version record itself reaches standard error only; the file shows the start in a
  // record of its own, made once the schedule stands.
  EXPECT_EQ(log.find("[main] Quillhold 6.0"), std::string::npos);
  EXPECT_NE(log.find("INFO [quillhold] Quillhold 6.0 gestartet im Arbeitsverzeichnis " +
                     fs::canonical(root / "work").string() + " mit 2 gültigen Repositories.\n"),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find("DEBUG"), std::string::npos);
  EXPECT_EQ(log.find("restic endete mit Status"), std::string::npos);
  auto a = log.find("INFO [quillhold] Füge Repo A zum Scheduler hinzu.");
  auto bad_line = log.find("ERROR [quillhold] Repo Kaputt hat ungültige Konfiguration.\n");
  auto reason = log.find("ERROR [quillhold] Repo Kaputt: REPO_BACKEND 's3' ist keiner von LOCAL, S3, SFTP, REST, RCLONE.");
  auto c = log.find("INFO [quillhold] Füge Repo C zum Scheduler hinzu.");
  EXPECT_TRUE(a < bad_line && bad_line < reason && reason < c && c != std::string::npos) << log;
  EXPECT_NE(log.find("INFO [root] Backupprozess beendet: {'message_type': 'summary', 'files_new': 0, "), std::string::npos);
  EXPECT_FALSE(fs::exists(fake / "repo-x"));  // the invalid record never runs

  // Any other value, null included, leaves the log where it was, and says so once.
  for (const Json& level : {Json("info"), Json("WARNING"), Json(nullptr)}) {
    SCOPED_TRACE(level.dump());
    fs::remove(root / "backup.log");
    config({fake_repo("A", "repo-a")}, level);
    Service service(root, fake_env());
    // Still at DEBUG on standard error.
    ASSERT_TRUE(service.wait_stderr("DEBUG [quillhold] Repo A: restic endete mit Status 0."));
    std::string shown = level.is_null() ? "None" : "'" + level.get<std::string>() + "'";
    EXPECT_NE(service.err().find("ERROR [quillhold] LOG_LEVEL " + shown +
                                 " ist keiner der Werte \"DEBUG\", \"INFO\" und \"ERROR\""),
              std::string::npos)
        << service.err();
    service.signal(SIGTERM);
    EXPECT_EQ(service.wait_exit(), 0);
    EXPECT_FALSE(fs::exists(root / "backup.log"));
  }
}

TEST_F(ServiceTest, IntervalThatIsNoPositiveNumberRunsOnceAndSaysSo) {
  use_fake_restic();
  Json zero = fake_repo("Null", "repo-zero");
  zero["BACKUP_INTERVAL"] = 0;
  Json text = fake_repo("Text", "repo-text");
  // A string is refused even when it holds digits, and the message quotes it to show the
  // difference from a number.
  text["BACKUP_INTERVAL"] = "60";
  // Issue 8: too large to represent in nanoseconds, these made the next run lie in the past
  // and the backup ran back to back.
  Json huge = fake_repo("Gross", "repo-huge");
  // 2e8 minutes are 1.2e19 nanoseconds, beyond the 9.2e18 or so that a signed 64-bit count can
  // hold.
  huge["BACKUP_INTERVAL"] = 2e8;
  Json vast = fake_repo("Riesig", "repo-vast");
  vast["BACKUP_INTERVAL"] = 1e300;
  config({zero, text, huge, vast});
  Service service(root, fake_env());
  ASSERT_TRUE(service.wait_stderr("Repo Text: BACKUP_INTERVAL '60' ist keine positive Zahl von Minuten"));
  // The order of the messages is free: each wait searches everything written so far.
  EXPECT_TRUE(service.wait_stderr("Repo Null: BACKUP_INTERVAL 0 ist keine positive Zahl von Minuten"));
  EXPECT_TRUE(service.wait_stderr("Repo Gross: BACKUP_INTERVAL 200000000.0 ist zu groß (höchstens 52560000 Minuten)"));
  EXPECT_TRUE(service.wait_stderr("Repo Riesig: BACKUP_INTERVAL 1e+300 ist zu groß"));
  // An unusable interval still earns one backup, so call-1 is awaited for each repository before
  // looking for a repeat.
  for (const char* url : {"repo-zero", "repo-text", "repo-huge", "repo-vast"})
    for (int i = 0; i < 500 && !fs::exists(fake / url / "call-1.pid"); ++i) std::this_thread::sleep_for(20ms);
  std::this_thread::sleep_for(500ms);  // room for a run that should not come
  service.signal(SIGTERM);
  EXPECT_EQ(service.wait_exit(), 0);
  for (const char* url : {"repo-zero", "repo-huge", "repo-vast"}) {
    SCOPED_TRACE(url);
    EXPECT_TRUE(fs::exists(fake / url / "call-1.pid"));
    // call-2 would be the unlock that opens a second run, so its absence shows that none was
    // started.
    EXPECT_FALSE(fs::exists(fake / url / "call-2.pid"));
  }
}

}  // namespace
}  // namespace testing_support
