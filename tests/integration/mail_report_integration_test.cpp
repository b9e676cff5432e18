// The mail report seen from outside: the built service backs up with restic (the real one, or
// the scripted stand-in where restic cannot be made to show a case) and reports to the real
// SMTP test server.
#include "integration/service_harness.h"
#include "smtp/test_mail_server.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <cstdlib>
#include <memory>
#include <set>
#include <string>

namespace {

namespace fs = std::filesystem;
using testing_support::ScratchDir;
using testing_support::Service;
using testing_support::write_file;
using Json = nlohmann::ordered_json;
using namespace std::chrono_literals;

// Runs the built service against a local SMTP test server and checks which mail arrives, what the
// log says and whether the service still ends cleanly. One server serves the whole suite and its
// event list keeps growing, so tests that look at its events note the count before starting the
// service and read from there on. Each test has its own scratch directory, in which restic and the
// configuration must be in place before start(). Scripted runs replay the summary below, and the
// mail is compared with the body that belongs to it.
const std::string SUMMARY_EXIT_3 =
    R"({"message_type":"summary","files_new":5,"files_changed":1,"files_unmodified":0,)"
    R"("dirs_new":2,"dirs_changed":7,"dirs_unmodified":11,"data_blobs":5,"tree_blobs":3,)"
    R"("data_added":1234,"total_files_processed":6,"total_bytes_processed":1000,)"
    R"("total_duration":12.9,"snapshot_id":"4f2c9a1b"})";

// The body expected for SUMMARY_EXIT_3 with exit status 3: files_new 5, files_changed 1, dirs_new
// 2 and dirs_changed 7 appear as they are, while total_duration 12.9 is cut to 12, not rounded to
// 13. The text ends in four spaces without a newline, and the comparison is exact.
const std::string BODY_EXIT_3 =
    "    Software Version: 6.0\n"
    "    Snapshot ID: 4f2c9a1b\n"
    "\n"
    "    Returncode: 3\n"
    "\n"
    "    Dateien hinzugef\xc3\xbct: 5\n"
    "    Dateien ver\xc3\xa4ndert: 1\n"
    "    Neue Verzeichnisse: 2\n"
    "    Ver\xc3\xa4nderte Verzeichnisse: 7\n"
    "    Backupdauer: 12 s\n"
    "    ";

// `body` with the values that differ from run to run (the snapshot's identifier, directory
// counts, duration) replaced by "#"; the identifier is kept in `snapshot`.
std::string masked(const std::string& body, std::string& snapshot) {
  const std::string snapshot_label = "    Snapshot ID: ";
  const std::string varying[] = {snapshot_label, "    Neue Verzeichnisse: ",
                                 "    Ver\xc3\xa4nderte Verzeichnisse: ", "    Backupdauer: "};
  std::string out = body;
  for (const auto& label : varying) {
    std::size_t start = out.find(label);
    // A missing label leaves the text unmasked and `snapshot` untouched, so the caller's
    // comparison shows the difference.
    if (start == std::string::npos) continue;
    start += label.size();
    // The value ends at the next space or newline: "Backupdauer: 12 s" becomes "Backupdauer: # s".
    // With neither found, `end` is npos and the oversized count makes substr and replace run to
    // the end of the text.
    std::size_t end = out.find_first_of(" \n", start);
    if (label == snapshot_label) snapshot = out.substr(start, end - start);
    out.replace(start, end - start, "#");
  }
  return out;
}

class MailReportService : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { server = std::make_unique<test_mail::Server>(); }
  static void TearDownTestSuite() { server.reset(); }

  // The port is a parameter so that a test can aim the same valid settings at the real server, a
  // silent port or an unused one.
  Json mail(int port) const {
    return {{"SMTP_SERVER", "localhost"},      {"SMTP_PORT", port},
            {"SENDER", "quillhold@example.test"}, {"DESTINATION", "admin@example.test"},
            {"USERNAME", test_mail::USER},     {"PASSWORD", test_mail::PASSWORD}};
  }

  // Writes ../config.json with `repos` and, unless it is null, `mail` as MAIL.
  void configure(const Json& repos, const Json& mail_settings) {
    Json config = {{"LOG_LEVEL", "DEBUG"}, {"REPOSITORIES", repos}};
    // A null argument leaves the key out altogether instead of writing "MAIL": null.
    if (!mail_settings.is_null()) config["MAIL"] = mail_settings;
    write_file(m_dir.path() / "config.json", config.dump(2));
  }

  // The scripted restic: repository `url` writes `stdout` and exits with `exit_status`.
  void fake_restic(const std::string& url, const std::string& stdout_text, int exit_status) {
    // Overwriting is needed because a test with two repositories calls this twice, and the second
    // copy would otherwise throw on the existing file.
    fs::copy_file(testing_support::source_path("tests/fakes/fake_restic.sh"), restic(),
                  fs::copy_options::overwrite_existing);
    // Each repository has its own directory named after its url, so several can play different
    // output through the one script.
    fs::create_directories(fake_dir() / url);
    write_file(fake_dir() / url / "stdout", stdout_text);
    write_file(fake_dir() / url / "exit", std::to_string(exit_status) + "\n");
  }

  std::unique_ptr<Service> start() {
    // SSL_CERT_FILE makes the service's TLS library accept the test server's certificate
    // authority. The cache directory keeps the real restic's cache inside the scratch directory,
    // the same place that the init command uses.
    return std::make_unique<Service>(
        m_dir.path(), std::map<std::string, std::string>{
                          {"SSL_CERT_FILE", server->ca_file()},
                          {"FAKE_RESTIC_DIR", fake_dir().string()},
                          {"RESTIC_CACHE_DIR", (m_dir.path() / "cache").string()}});
  }

  // Where the service looks for its restic binary; a test puts either the script or a link to the
  // real program here.
  fs::path restic() const { return m_dir.path() / "work" / "quillhold_linux_64"; }
  fs::path fake_dir() const { return m_dir.path() / "fake"; }

  // Static because the suite set-up runs without a fixture object, whereas m_dir is new for each
  // test.
  static inline std::unique_ptr<test_mail::Server> server;
  ScratchDir m_dir;
};

TEST_F(MailReportService, RealResticBackupIsReported) {
  const fs::path data = m_dir.path() / "data";
  const fs::path repo = m_dir.path() / "repo";
  fs::create_directories(data / "sub");
  write_file(data / "a.txt", "eins\n");
  write_file(data / "sub" / "b.txt", "zwei\n");
  std::string init = "RESTIC_PASSWORD=test-password RESTIC_CACHE_DIR='" +
                     (m_dir.path() / "cache").string() + "' restic init -r '" + repo.string() +
                     "' >/dev/null 2>&1";
  // Without an initialised repository the backup could not succeed, so the test stops here. The
  // command's own output is discarded, hence the command line in the message.
  ASSERT_EQ(std::system(init.c_str()), 0) << init;
  fs::create_symlink("/usr/bin/restic", restic());
  configure(Json::array({testing_support::repo_record("Server B\xc3\xbcro", repo.string(),
                                                      "'" + data.string() + "'")}),
            mail(server->port()));
  // Taken before the service starts; taken later, it could already include events of this run's
  // mail.
  std::size_t mark = server->events().size();
  auto service = start();

  auto events = server->closed_sessions_since(mark, 1);
  auto delivered = test_mail::of_kind(events, "DATA");
  // Fatal, since the checks below index delivered[0].
  ASSERT_EQ(delivered.size(), 1u) << service->err();
  EXPECT_EQ(delivered[0]["subject"], "Backupreport Server B\xc3\xbcro");
  EXPECT_EQ(delivered[0]["mail_from"], "quillhold@example.test");
  EXPECT_EQ(delivered[0]["rcpt_tos"], Json::array({"admin@example.test"}));
  EXPECT_EQ(test_mail::of_kind(events, "QUIT").size(), 1u);
  // The report as a mail server and a reader take it: Python's email package under its strict
  // policy finds no defect, reads the date and a Message-ID at the sender's domain; the
  // recipient stands in the envelope only, in no To header.
  const Json& strict = delivered[0]["strict"];
  EXPECT_TRUE(strict["error"].is_null()) << strict.dump();
  EXPECT_TRUE(strict["to"].is_null());
  // Exactly 33 characters must stand before the "@": the opening bracket and 32 more.
  EXPECT_EQ(strict["message_id"].get<std::string>().substr(33), "@example.test>");
  // A date and time to the second, as in 2000-01-01T00:00:00, is 19 characters long, so the rest
  // must be the UTC offset alone.
  EXPECT_EQ(strict["date"].get<std::string>().substr(19), "+00:00");
  std::string snapshot;
  // The two files written above are the 2 new ones, and a first backup has no changed ones.
  // Directory counts are masked because they depend on where the scratch directory lies.
  EXPECT_EQ(masked(delivered[0]["body"], snapshot),
            "    Software Version: 6.0\n    Snapshot ID: #\n\n    Returncode: 0\n\n"
            "    Dateien hinzugef\xc3\xbct: 2\n    Dateien ver\xc3\xa4ndert: 0\n"
            "    Neue Verzeichnisse: #\n    Ver\xc3\xa4nderte Verzeichnisse: #\n"
            "    Backupdauer: # s\n    ");
  // The report names the snapshot that restic announced in its summary.
  ASSERT_GE(snapshot.size(), 8u);
  EXPECT_TRUE(service->wait_stdout("'snapshot_id': '" + snapshot + "'"));
  EXPECT_EQ(service->err().find("Konnte Mail nicht senden"), std::string::npos);
  service->signal(SIGTERM);
  EXPECT_EQ(service->wait_exit(), 0);
}

// A non-zero exit status does not suppress the report: the summary is still mailed, with the
// status as its Returncode.
TEST_F(MailReportService, ResticExitStatusAndTruncatedDurationAreReported) {
  fake_restic("repo", SUMMARY_EXIT_3 + "\n", 3);
  configure(Json::array({testing_support::repo_record("Server 1", "repo", "/srv")}),
            mail(server->port()));
  std::size_t mark = server->events().size();
  auto service = start();
  auto delivered = test_mail::of_kind(server->closed_sessions_since(mark, 1), "DATA");
  ASSERT_EQ(delivered.size(), 1u) << service->err();
  EXPECT_EQ(delivered[0]["subject"], "Backupreport Server 1");
  EXPECT_EQ(delivered[0]["body"], BODY_EXIT_3);
}

// Failures of the exchange are logged; the service and its runs go on.
TEST_F(MailReportService, MailFailuresAreLoggedAndTheServiceGoesOn) {
  // `session` says whether the service gets as far as a connection that the server records, `quit`
  // whether it then takes leave with QUIT. A refused login ends without it, a refused recipient
  // with it.
  struct Case {
    const char* name;
    Json mail;  // null: no MAIL object
    std::string startup_error;
    bool session, quit;
  } cases[] = {
      {"no MAIL", nullptr, "Mail-Einstellungen unvollst\xc3\xa4ndig", false, false},
      {"login refused",
       [this] {
         Json m = mail(server->port());
         m["PASSWORD"] = "falsches-Passwort";
         return m;
       }(),
       "", true, false},
      {"recipient refused",
       [this] {
         Json m = mail(server->port());
         m["DESTINATION"] = "refuse@example.test";
         return m;
       }(),
       "", true, true},
      {"server down", mail(test_mail::unused_port()), "", false, false},
  };
  fake_restic("repo", SUMMARY_EXIT_3 + "\n", 3);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    configure(Json::array({testing_support::repo_record("r", "repo", "/srv")}), c.mail);
    std::size_t mark = server->events().size();
    auto service = start();
    EXPECT_TRUE(service->wait_stderr("Konnte Mail nicht senden")) << service->err();
    // Only the case without MAIL has a message of its own to look for; an empty string skips the
    // check.
    if (!c.startup_error.empty()) {
      EXPECT_NE(service->err().find(c.startup_error), std::string::npos) << service->err();
    }
    // Cases without a session are left out, as there would be no closed session to wait for.
    if (c.session) {
      auto events = server->closed_sessions_since(mark, 1);
      EXPECT_EQ(test_mail::of_kind(events, "QUIT").size(), c.quit ? 1u : 0u);
      EXPECT_TRUE(test_mail::of_kind(events, "DATA").empty());
    }
    // A failed mail must not be counted as a failed backup.
    EXPECT_EQ(service->err().find("Job Backup r fehlgeschlagen"), std::string::npos) << service->err();
    // The log level is DEBUG here, so this also covers the detailed lines; the refused password
    // "falsches-Passwort" contains the searched word.
    EXPECT_EQ(service->err().find("Passwort"), std::string::npos) << service->err();
    service->signal(SIGTERM);
    // The next case starts on the same configuration file, which a service still running would
    // hold locked, so this one must be gone first.
    EXPECT_EQ(service->wait_exit(), 0);
  }
}

TEST_F(MailReportService, SilentServerTimesOutAndLaterRecordsAreStillEchoed) {
  // The extra record after the summary shows whether reading restic's output resumes once the mail
  // has failed.
  fake_restic("repo",
              SUMMARY_EXIT_3 + "\n" + R"({"message_type":"status","after":"the summary"})" + "\n",
              3);
  configure(Json::array({testing_support::repo_record("r", "repo", "/srv")}),
            mail(server->silent_port()));
  auto service = start();
  // Once the summary is echoed, the run has reached the mail exchange, so the later record must
  // still be absent. Its text "the summary" does not occur in the echoed summary itself.
  ASSERT_TRUE(service->wait_stdout("Typ: summary")) << service->out();
  // The run is held by the mail exchange until the connect time-out ends it.
  EXPECT_EQ(service->out().find("the summary"), std::string::npos);
  // The long limit leaves room for the service's own time-out to expire first.
  EXPECT_TRUE(service->wait_stderr("Konnte Mail nicht senden", 120s)) << service->err();
  EXPECT_NE(service->err().find("Zeitüberschreitung"), std::string::npos) << service->err();
  EXPECT_TRUE(service->wait_stdout("Typ: status Daten: {'message_type': 'status', 'after': 'the summary'}"))
      << service->out();
  service->signal(SIGTERM);
  EXPECT_EQ(service->wait_exit(), 0);
}

TEST_F(MailReportService, SummaryWithoutSnapshotIdEndsTheRunWithoutMail) {
  Json summary = Json::parse(SUMMARY_EXIT_3);
  summary.erase("snapshot_id");
  // Exit status 0 leaves the missing key as the only reason for the job to fail.
  fake_restic("repo", summary.dump() + "\n", 0);
  configure(Json::array({testing_support::repo_record("r", "repo", "/srv")}),
            mail(server->port()));
  std::size_t mark = server->events().size();
  auto service = start();
  EXPECT_TRUE(service->wait_stderr("Job Backup r fehlgeschlagen")) << service->err();
  EXPECT_NE(service->err().find("snapshot_id"), std::string::npos) << service->err();
  service->signal(SIGTERM);
  // The checks for absence come after the exit, when the service can no longer log a line or open
  // a connection.
  EXPECT_EQ(service->wait_exit(), 0);
  EXPECT_EQ(service->err().find("Konnte Mail nicht senden"), std::string::npos);
  // Not even a connection was made: the server recorded no event since the mark.
  EXPECT_EQ(server->events().size(), mark);
}

TEST_F(MailReportService, TwoRepositoriesReportAtOnce) {
  fake_restic("one", SUMMARY_EXIT_3 + "\n", 3);
  fake_restic("two", SUMMARY_EXIT_3 + "\n", 3);
  configure(Json::array({testing_support::repo_record("eins", "one", "/srv"),
                         testing_support::repo_record("zwei", "two", "/srv")}),
            mail(server->port()));
  std::size_t mark = server->events().size();
  auto service = start();
  // Two sessions are awaited, one for each repository's report.
  auto delivered = test_mail::of_kind(server->closed_sessions_since(mark, 2), "DATA");
  ASSERT_EQ(delivered.size(), 2u) << service->err();
  // Compared as a set because either report may arrive first.
  std::set<std::string> subjects{delivered[0]["subject"], delivered[1]["subject"]};
  EXPECT_EQ(subjects, (std::set<std::string>{"Backupreport eins", "Backupreport zwei"}));
  for (const auto& d : delivered) EXPECT_EQ(d["body"], BODY_EXIT_3);
}

}  // namespace
