// The alert mails seen from outside: the built service with ALERTS, the scripted stand-in
// for restic in each way a backup can fail, and the real SMTP test server. Each case counts
// the mails by subject, and no mail or log line holds a secret of the record.
#include "integration/service_harness.h"
#include "smtp/test_mail_server.h"

#include <gtest/gtest.h>

#include <pwd.h>
#include <signal.h>
#include <unistd.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using testing_support::Service;
using testing_support::write_file;
using Json = nlohmann::ordered_json;
using namespace std::chrono_literals;

const std::string PASSWORD = "geheim-Pw-4711";
const std::string URL_LOGIN = "rest-user:url-Secret-99";
const std::string URL = "rest:https://" + URL_LOGIN + "@host/repo";

const std::string SUMMARY =
    R"({"message_type":"summary","files_new":5,"files_changed":1,"files_unmodified":0,)"
    R"("dirs_new":2,"dirs_changed":7,"dirs_unmodified":11,"data_blobs":5,"tree_blobs":3,)"
    R"("data_added":1234,"total_files_processed":6,"total_bytes_processed":1000,)"
    R"("total_duration":12.9,"snapshot_id":"4f2c9a1b"})";

std::size_t count(const std::string& text, const std::string& needle) {
  std::size_t n = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

class AlertsService : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { server = std::make_unique<test_mail::Server>(); }
  static void TearDownTestSuite() { server.reset(); }

  AlertsService() {
    fs::copy_file(testing_support::source_path("tests/fakes/fake_restic.sh"), restic());
    fs::create_directories(fake());
    fs::create_directories(m_dir.path() / "data");
    m_mark = server->events().size();
  }

  // The repository "Büro" whose restic repeats the record's secrets on standard error.
  Json record(double interval = 60) const {
    // A source folder that is there: one that is missing makes the run incomplete.
    Json repo =
        testing_support::repo_record("B\xc3\xbcro", URL, (m_dir.path() / "data").string());
    repo["RESTIC_PASSWORD"] = PASSWORD;
    repo["BACKUP_INTERVAL"] = interval;
    return repo;
  }

  void configure(const Json& repos, Json alerts = Json::object()) {
    Json config = {{"LOG_LEVEL", "DEBUG"},
                   {"REPOSITORIES", repos},
                   {"MAIL",
                    {{"SMTP_SERVER", "localhost"},
                     {"SMTP_PORT", server->port()},
                     {"SENDER", "quillhold@example.test"},
                     {"DESTINATION", "admin@example.test"},
                     {"USERNAME", test_mail::USER},
                     {"PASSWORD", test_mail::PASSWORD}}}};
    if (!alerts.is_null()) config["ALERTS"] = alerts;
    write_file(m_dir.path() / "config.json", config.dump(2));
  }

  // restic's standard error (which repeats the secrets), output and exit status, and a
  // shell line sourced at its end.
  void play(const std::string& out, int status, const std::string& then = "") {
    write_file(fake() / "stderr", "Fatal: open rest:https://" + URL_LOGIN +
                                      "@host/repo failed, password " + PASSWORD + "\n");
    write_file(fake() / "stdout", out);
    write_file(fake() / "exit", std::to_string(status) + "\n");
    write_file(fake() / "then", then);
  }

  std::unique_ptr<Service> start() {
    return std::make_unique<Service>(
        m_dir.path(),
        std::map<std::string, std::string>{{"SSL_CERT_FILE", server->ca_file()},
                                           {"FAKE_RESTIC_DIR", (m_dir.path() / "fake").string()}});
  }

  // The mails delivered since the test began, once `sessions` of them have closed.
  std::vector<nlohmann::json> mails(std::size_t sessions) const {
    return test_mail::of_kind(server->closed_sessions_since(m_mark, sessions), "DATA");
  }

  static std::size_t with_subject(const std::vector<nlohmann::json>& mails,
                                  const std::string& subject) {
    std::size_t n = 0;
    for (const auto& mail : mails) n += mail["subject"] == subject;
    return n;
  }

  // No secret of the record in any mail, in the service's output or in its log.
  void expect_no_secret(const std::vector<nlohmann::json>& delivered, Service& service) const {
    for (const std::string& secret : {PASSWORD, URL_LOGIN, std::string("url-Secret-99")}) {
      SCOPED_TRACE(secret);
      for (const auto& mail : delivered)
        EXPECT_EQ(mail.dump().find(secret), std::string::npos) << mail.dump();
      EXPECT_EQ(service.err().find(secret), std::string::npos) << service.err();
      EXPECT_EQ(service.out().find(secret), std::string::npos);
      if (fs::exists(m_dir.path() / "backup.log")) {
        EXPECT_EQ(testing_support::read_file(m_dir.path() / "backup.log").find(secret),
                  std::string::npos);
      }
    }
  }

  void stop(Service& service) {
    service.signal(SIGTERM);
    EXPECT_EQ(service.wait_exit(), 0) << service.err();
  }

  fs::path restic() const { return m_dir.path() / "work" / "quillhold_linux_64"; }
  fs::path fake() const { return m_dir.path() / "fake" / URL; }

  static inline std::unique_ptr<test_mail::Server> server;
  testing_support::ScratchDir m_dir;
  std::size_t m_mark = 0;
};

const std::string FAILED = "Backup fehlgeschlagen: B\xc3\xbcro";
const std::string RECOVERED = "Backup wieder in Ordnung: B\xc3\xbcro";
const std::string OVERDUE = "Backup \xc3\xbc" "berf\xc3\xa4llig: B\xc3\xbcro";
const std::string INCOMPLETE = "Backup unvollst\xc3\xa4ndig: B\xc3\xbcro";
const std::string REPORT = "Backupreport B\xc3\xbcro";
const std::string CONFIG = "Quillhold: Konfiguration fehlerhaft";

// Each way of failing gives one failure mail that says what failed, with restic's status,
// its meaning and its error lines, without the record's secrets.
TEST_F(AlertsService, EachFailedRunSendsOneFailureMailNamingWhatFailed) {
  struct Case {
    const char* name;
    std::string out;
    int status;
    std::string then;
    bool remove_restic;
    std::vector<std::string> says;
  };
  const Case cases[] = {
      {"missing repository",
       "",
       10,
       "",
       false,
       {"restic endete ohne Zusammenfassung (Status 10, Repository existiert nicht)",
        "Exit-Status von restic: 10 (Repository existiert nicht)",
        "Fatal: open rest:https://***@host"}},
      {"wrong password",
       "",
       12,
       "",
       false,
       {"Exit-Status von restic: 12 (falsches Passwort)", "failed, password ***"}},
      {"killed",
       "",
       0,
       "kill -9 $$\n",
       false,
       {"restic wurde beendet (Status -9, durch Signal 9 beendet)"}},
      {"restic missing",
       "",
       0,
       "",
       true,
       {"quillhold_linux_64) konnte nicht gestartet werden: ", "Exit-Status von restic: keiner"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    m_mark = server->events().size();
    fs::remove_all(m_dir.path() / "fake");
    fs::remove(m_dir.path() / "quillhold-state.json");
    fs::create_directories(fake());
    play(c.out, c.status, c.then);
    if (c.remove_restic) fs::remove(restic());
    configure(Json::array({record()}));
    auto service = start();
    auto delivered = mails(1);
    ASSERT_EQ(delivered.size(), 1u) << service->err();
    EXPECT_EQ(delivered[0]["subject"], FAILED);
    const std::string body = delivered[0]["body"];
    EXPECT_NE(body.find("Rechner: "), std::string::npos) << body;
    EXPECT_NE(body.find("Repository: B\xc3\xbcro (rest:https://***@host/repo)"), std::string::npos)
        << body;
    for (const auto& part : c.says)
      EXPECT_NE(body.find(part), std::string::npos) << part << "\n" << body;
    stop(*service);
    expect_no_secret(delivered, *service);
    EXPECT_EQ(mails(1).size(), 1u) << "exactly one mail";
    if (c.remove_restic)
      fs::copy_file(testing_support::source_path("tests/fakes/fake_restic.sh"), restic());
  }
}

// Status 3: the report goes out as always, and one more mail lists the unreadable files;
// no failure mail.
TEST_F(AlertsService, SnapshotWithUnreadableFilesSendsTheReportAndOneIncompleteMail) {
  play(R"({"message_type":"error","error":{},"during":"archival","item":"/data/gesperrt.txt"})"
       "\n" + SUMMARY + "\n", 3);
  configure(Json::array({record()}));
  auto service = start();
  auto delivered = mails(2);
  ASSERT_EQ(delivered.size(), 2u) << service->err();
  EXPECT_EQ(with_subject(delivered, REPORT), 1u);
  EXPECT_EQ(with_subject(delivered, INCOMPLETE), 1u);
  for (const auto& mail : delivered)
    if (mail["subject"] == INCOMPLETE) {
      EXPECT_NE(mail["body"].get<std::string>().find("    /data/gesperrt.txt\n"), std::string::npos)
          << mail["body"];
    }
  stop(*service);
  expect_no_secret(delivered, *service);
  EXPECT_EQ(with_subject(mails(2), FAILED), 0u);
}

// Debian's restic, run as the unprivileged user nobody (root reads every file), over a folder
// with a file of mode 000 and a source path that does not exist. With ALERTS the incomplete
// mail names the missing path first and then the unreadable file, and the status files count
// the run as incomplete; without ALERTS only the report goes out and the run is a success.
TEST_F(AlertsService, RealResticsUnreadableFilesAndMissingPathsMakeTheRunIncomplete) {
  const fs::path data = m_dir.path() / "data", own = m_dir.path() / "nobody";
  fs::create_directories(data);
  write_file(data / "a.txt", "eins\n");
  write_file(data / "gesperrt.txt", "zwei\n");
  fs::permissions(data / "gesperrt.txt", fs::perms::none);
  const passwd* nobody = ::getpwnam("nobody");
  ASSERT_NE(nobody, nullptr);
  for (const char* dir : {"", "repo", "cache"}) {
    fs::create_directories(own / dir);
    ASSERT_EQ(::chown((own / dir).c_str(), nobody->pw_uid, nobody->pw_gid), 0);
  }
  fs::remove(restic());
  write_file(restic(), "#!/bin/sh\nRESTIC_CACHE_DIR='" + (own / "cache").string() +
                           "' exec setpriv --reuid=nobody --regid=nogroup --clear-groups "
                           "/usr/bin/restic \"$@\"\n");
  fs::permissions(restic(), fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
  const std::string init = "cd '" + (m_dir.path() / "work").string() + "' && RESTIC_PASSWORD='" +
                           PASSWORD + "' ./quillhold_linux_64 -r '" + (own / "repo").string() +
                           "' init >/dev/null 2>&1";
  ASSERT_EQ(std::system(init.c_str()), 0);

  const std::string missing = (data / "nicht-da").string();
  const std::string locked = (data / "gesperrt.txt").string();
  struct Case {
    const char* name;
    std::string files;
    bool alerts;
    int status;                     // restic's, in the report
    const char* result;             // in the status files
    std::vector<std::string> says;  // in this order in the incomplete mail; none: no such mail
    std::vector<std::string> not_said;
  };
  const Case cases[] = {
      {"unreadable file", data.string(), true, 3, "incomplete",
       {"Nicht gelesene Dateien (h\xc3\xb6" "chstens 50):\n    " + locked + "\n"},
       {"restic hat keine genannt", "Fehlende Quellpfade"}},
      {"missing path", (data / "a.txt").string() + " " + missing, true, 0, "incomplete",
       {"Fehlende Quellpfade (von restic \xc3\xbc" "bersprungen):\n    " + missing + "\n"},
       {"Nicht gelesene Dateien"}},
      {"both", data.string() + " " + missing, true, 3, "incomplete",
       {"Fehlende Quellpfade", "    " + missing + "\n", "Nicht gelesene Dateien",
        "    " + locked + "\n"},
       {"restic hat keine genannt"}},
      {"missing path without ALERTS", (data / "a.txt").string() + " " + missing, false, 0,
       "success", {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    m_mark = server->events().size();
    fs::remove(m_dir.path() / "quillhold-state.json");
    fs::remove_all(m_dir.path() / "status");
    Json repo = testing_support::repo_record("B\xc3\xbcro", (own / "repo").string(), c.files);
    repo["RESTIC_PASSWORD"] = PASSWORD;
    configure(Json::array({repo}), c.alerts ? Json::object() : Json());
    Json config = Json::parse(testing_support::read_file(m_dir.path() / "config.json"));
    config["STATUS_DIR"] = (m_dir.path() / "status").string();
    write_file(m_dir.path() / "config.json", config.dump(2));
    auto service = start();
    const std::size_t expected = c.says.empty() ? 1 : 2;
    auto delivered = mails(expected);
    ASSERT_EQ(delivered.size(), expected) << service->err();
    stop(*service);
    EXPECT_EQ(mails(expected).size(), expected) << "no other mail";
    EXPECT_EQ(with_subject(delivered, INCOMPLETE), expected - 1);
    for (const auto& mail : delivered) {
      const std::string body = mail["body"];
      if (mail["subject"] == REPORT) {
        EXPECT_NE(body.find("    Returncode: " + std::to_string(c.status) + "\n"),
                  std::string::npos) << body;
        continue;
      }
      std::size_t at = 0;
      for (const auto& part : c.says) {
        at = body.find(part, at);
        EXPECT_NE(at, std::string::npos) << part << "\n" << body;
        if (at == std::string::npos) break;
      }
      for (const auto& part : c.not_said)
        EXPECT_EQ(body.find(part), std::string::npos) << part << "\n" << body;
    }
    const Json status = Json::parse(
        testing_support::read_file(m_dir.path() / "status" / "quillhold-status.json"));
    EXPECT_EQ(status["repositories"][0]["last_result"], c.result) << status.dump();
    // restic's own words stay in the log as they were.
    if (c.files.find(missing) != std::string::npos) {
      EXPECT_NE(service->err().find("restic (B\xc3\xbcro): " + missing + " does not exist"),
                std::string::npos) << c.files;
    }
    expect_no_secret(delivered, *service);
  }
}

// Three failed runs and a success: one failure mail for the streak, one recovery mail.
TEST_F(AlertsService, StreakOfThreeFailuresAndASuccessSendsOneFailureAndOneRecoveryMail) {
  // Each run is an unlock and a backup call: the fourth backup is call 8.
  play("", 1,
       "if [ \"$(ls \"$dir\"/call-*.args | wc -l)\" -ge 8 ]; then echo '" + SUMMARY +
           "'; exit 0; fi\n");
  configure(Json::array({record(0.02)}));  // every 1.2 s
  auto service = start();
  auto delivered = mails(3);  // failure, report, recovery
  stop(*service);
  delivered = mails(3);
  EXPECT_EQ(with_subject(delivered, FAILED), 1u) << service->err();
  EXPECT_EQ(with_subject(delivered, RECOVERED), 1u) << service->err();
  EXPECT_GE(with_subject(delivered, REPORT), 1u);
  EXPECT_GE(count(service->out(), "Job: B\xc3\xbcro\n"), 4u);
  for (const auto& mail : delivered)
    if (mail["subject"] == RECOVERED) {
      EXPECT_NE(mail["body"].get<std::string>().find("Fehlgeschlagene L\xc3\xa4ufe davor: 3"),
                std::string::npos) << mail["body"];
    }
  expect_no_secret(delivered, *service);
  const std::string state = testing_support::read_file(m_dir.path() / "quillhold-state.json");
  EXPECT_NE(state.find("\"failure_streak\": 0"), std::string::npos) << state;
}

// A restart during a streak: the state file remembers the streak and its mail, so the next
// failure within a day sends nothing; the success after it sends the recovery.
TEST_F(AlertsService, RestartDuringAStreakDoesNotMailTheFailureAgain) {
  play("", 1);
  configure(Json::array({record()}));
  {
    auto first = start();
    ASSERT_EQ(with_subject(mails(1), FAILED), 1u) << first->err();
    stop(*first);
  }
  const std::string state = testing_support::read_file(m_dir.path() / "quillhold-state.json");
  EXPECT_NE(state.find("\"failure_streak\": 1"), std::string::npos) << state;
  EXPECT_EQ(state.find(PASSWORD), std::string::npos) << state;
  // The second start fails once more (no mail), then succeeds.
  play("", 1,
       "if [ \"$(ls \"$dir\"/call-*.args | wc -l)\" -ge 6 ]; then echo '" + SUMMARY +
           "'; exit 0; fi\n");
  Json repo = record(0.02);
  configure(Json::array({repo}));
  auto second = start();
  auto delivered = mails(3);  // the first failure, the report, the recovery
  stop(*second);
  delivered = mails(3);
  EXPECT_EQ(with_subject(delivered, FAILED), 1u) << second->err();
  EXPECT_EQ(with_subject(delivered, RECOVERED), 1u) << second->err();
  for (const auto& mail : delivered)
    if (mail["subject"] == RECOVERED) {
      EXPECT_NE(mail["body"].get<std::string>().find("davor: 2"), std::string::npos)
          << mail["body"];
    }
  expect_no_secret(delivered, *second);
}

// A restic that hangs: the overdue alarm fires when the limit passes, once, with an ERROR in
// the log; the run that the service's stop ends then is no failure.
TEST_F(AlertsService, ResticHungPastTheLimitSendsOneOverdueMail) {
  play("", 0, "sleep 60\n");
  Json repo = record();
  repo["OVERDUE_AFTER_HOURS"] = 0.001;  // 3.6 s
  configure(Json::array({repo}), {{"OVERDUE_AFTER_HOURS", 100}});
  auto service = start();
  auto delivered = mails(1);
  ASSERT_EQ(delivered.size(), 1u) << service->err();
  EXPECT_EQ(delivered[0]["subject"], OVERDUE);
  const std::string body = delivered[0]["body"];
  EXPECT_NE(body.find("Letztes erfolgreiches Backup: noch keines"), std::string::npos) << body;
  EXPECT_NE(body.find("Grenze: 0.001 Stunden"), std::string::npos) << body;
  EXPECT_TRUE(service->wait_stderr("Repo B\xc3\xbcro: Backup \xc3\xbc" "berf\xc3\xa4llig"));
  stop(*service);
  EXPECT_EQ(mails(1).size(), 1u) << "no failure mail for a run the stop ended";
  expect_no_secret(delivered, *service);
}

// Start-up problems go out in one mail: a misspelt key (the record is then invalid), and
// a configuration with nothing valid; the keys are named, their values never.
TEST_F(AlertsService, StartupMailNamesInvalidRecordsUnknownKeysAndNothingValid) {
  struct Case {
    const char* name;
    Json repos;
    Json extra;  // top-level keys
    std::vector<std::string> says;
  };
  Json misspelt = record();
  misspelt.erase("BACKUP_INTERVAL");
  misspelt["BACKUP_INTERVALL"] = 60;
  Json once = record();
  once["REPO_NAME"] = "Einmal";
  once["BACKUP_INTERVAL"] = "60";
  const Case cases[] = {
      {"misspelt key",
       Json::array({misspelt}),
       {{"LOG_LEVL", "x"}},
       {"Repo B\xc3\xbcro ist ung\xc3\xbcltig und wird nicht gesichert: BACKUP_INTERVAL fehlt oder "
        "ist null.",
        "Unbekannter Schl\xc3\xbcssel REPOSITORIES[0].BACKUP_INTERVALL",
        "Unbekannter Schl\xc3\xbcssel LOG_LEVL", "Kein Repository ist g\xc3\xbcltig"}},
      {"nothing valid", Json::array(), Json::object(), {"Kein Repository ist g\xc3\xbcltig"}},
      {"interval that runs once",
       Json::array({once}),
       Json::object(),
       {"Repo Einmal: BACKUP_INTERVAL '60' ist keine positive Zahl von Minuten"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    m_mark = server->events().size();
    play(SUMMARY + "\n", 0);
    configure(c.repos);
    Json config = Json::parse(testing_support::read_file(m_dir.path() / "config.json"));
    config.update(c.extra);
    write_file(m_dir.path() / "config.json", config.dump(2));
    auto service = start();
    auto delivered = mails(1);
    std::size_t expected = c.repos.empty() || c.name == std::string("misspelt key") ? 1 : 2;
    delivered = mails(expected);
    ASSERT_EQ(with_subject(delivered, CONFIG), 1u) << service->err();
    for (const auto& mail : delivered) {
      if (mail["subject"] != CONFIG) continue;
      const std::string body = mail["body"];
      for (const auto& part : c.says)
        EXPECT_NE(body.find(part), std::string::npos) << part << "\n" << body;
      EXPECT_EQ(body.find("\"x\""), std::string::npos) << body;
    }
    stop(*service);
    expect_no_secret(delivered, *service);
    EXPECT_EQ(mails(expected).size(), expected);
  }
}

// Without ALERTS a failure mails nothing and no state file is written, as before.
TEST_F(AlertsService, WithoutAlertsFailuresMailNothingAndNoStateIsKept) {
  play("", 12);
  configure(Json::array({record(0.02)}), nullptr);
  auto service = start();
  for (int i = 0; i < 1500 && count(service->out(), "Job: B\xc3\xbcro\n") < 2; ++i)
    std::this_thread::sleep_for(10ms);
  stop(*service);
  EXPECT_GE(count(service->out(), "Job: B\xc3\xbcro\n"), 2u);
  const auto events = server->events();
  EXPECT_TRUE(test_mail::of_kind(
                  {events.begin() + static_cast<std::ptrdiff_t>(m_mark), events.end()}, "DATA")
                  .empty());
  EXPECT_FALSE(fs::exists(m_dir.path() / "quillhold-state.json"));
  EXPECT_EQ(service->err().find(PASSWORD), std::string::npos) << service->err();
}

// restic's standard error reaches the service in pieces of 64 KiB: a password that a long
// line carries across the cut leaves none of its parts in the log or the failure mail.
TEST_F(AlertsService, PasswordCutByALongErrorLineReachesNoLogAndNoMail) {
  const std::string password = "Sehr-geheimes-Passwort-0815-xyz";
  play("", 1);
  write_file(fake() / "stderr", std::string(65521, 'x') + password + " ende\n");
  Json repo = record();
  repo["RESTIC_PASSWORD"] = password;
  configure(Json::array({repo}));
  auto service = start();
  auto delivered = mails(1);
  ASSERT_EQ(delivered.size(), 1u) << service->err().substr(0, 2000);
  EXPECT_EQ(delivered[0]["subject"], FAILED);
  stop(*service);
  const std::string log = testing_support::read_file(m_dir.path() / "backup.log");
  EXPECT_NE(log.find("*** ende"), std::string::npos);
  // The cut falls after the password's first 15 characters.
  for (const std::string& part : {password, password.substr(0, 15), password.substr(15)}) {
    SCOPED_TRACE(part);
    EXPECT_EQ(log.find(part), std::string::npos);
    EXPECT_EQ(service->err().find(part), std::string::npos);
    EXPECT_EQ(delivered[0].dump().find(part), std::string::npos);
  }
}

// The service's pid's children: restic while it runs.
std::vector<pid_t> children_of(pid_t pid) {
  std::vector<pid_t> found;
  for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task")) {
    std::ifstream in(task.path() / "children");
    for (pid_t child; in >> child;) found.push_back(child);
  }
  return found;
}

// Debian's restic, blocked in its unlock (the repository's config is a FIFO that nobody
// writes), when the service is stopped: the run ends as stopped, without an ERROR, a
// failure mail or a failed status.
TEST_F(AlertsService, StopWhileResticUnlocksIsNoFailure) {
  // A REST server that takes the connection and never answers: the real restic's unlock
  // waits for the repository's config until the service is stopped.
  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(listener, 16), 0);
  socklen_t length = sizeof address;
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
  const std::string url = "rest:http://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/";
  fs::remove(restic());
  fs::create_symlink("/usr/bin/restic", restic());
  fs::create_directories(m_dir.path() / "data");
  Json repo = testing_support::repo_record("B\xc3\xbcro", url, (m_dir.path() / "data").string());
  repo["RESTIC_PASSWORD"] = PASSWORD;
  configure(Json::array({repo}));
  Json config = Json::parse(testing_support::read_file(m_dir.path() / "config.json"));
  config["STATUS_DIR"] = (m_dir.path() / "status").string();
  write_file(m_dir.path() / "config.json", config.dump(2));
  auto service = start();
  ASSERT_TRUE(service->wait_stdout("Job: B\xc3\xbcro\n")) << service->err();
  // The child runs restic's unlock once it has been executed (before, it is the service).
  bool unlocking = false;
  for (int i = 0; i < 6000 && !unlocking; ++i) {
    for (pid_t child : children_of(service->pid())) {
      std::string cmdline;
      std::getline(std::ifstream("/proc/" + std::to_string(child) + "/cmdline"), cmdline);
      unlocking = unlocking || cmdline.find(std::string("\0unlock", 7)) != std::string::npos;
    }
    if (!unlocking) std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(unlocking) << service->err();
  stop(*service);
  const std::string err = service->err();
  // The update check of a test tree fails on its own; no ERROR speaks of the backup.
  std::istringstream lines(err);
  for (std::string line; std::getline(lines, line);) {
    if (line.find(" ERROR ") == std::string::npos) continue;
    for (const char* about : {"Backup", "restic", "B\xc3\xbcro"}) {
      EXPECT_EQ(line.find(about), std::string::npos) << err;
    }
  }
  EXPECT_NE(err.find("Repo B\xc3\xbcro: der Lauf endet, weil der Dienst beendet wird."),
            std::string::npos)
      << err;
  const auto events = server->events();
  EXPECT_TRUE(test_mail::of_kind(
                  {events.begin() + static_cast<std::ptrdiff_t>(m_mark), events.end()}, "DATA")
                  .empty());
  const Json status =
      Json::parse(testing_support::read_file(m_dir.path() / "status" / "quillhold-status.json"));
  EXPECT_TRUE(status["repositories"][0]["last_result"].is_null()) << status.dump();
  ::close(listener);
}

}  // namespace

namespace {

// A command before the backup that fails is the run's failure, mailed as a failed backup; one
// after it that fails leaves the backup's report alone and is a mail of its own. Neither
// holds a secret the command wrote.
TEST_F(AlertsService, FailedCommandsAroundTheBackupAreMailed) {
  struct Case {
    const char* name;
    const char* key;
    std::size_t sessions;
    std::vector<std::pair<std::string, std::string>> mails;  // subject, a line of its body
  };
  const Case cases[] = {
      {"before", "RUN_BEFORE", 1,
       {{FAILED, "Fehler: Vorbereitung fehlgeschlagen: RUN_BEFORE[0] (/bin/sh) endete mit Status "
                 "3; letzte Zeilen: kein Dump, Passwort ***"}}},
      {"after", "RUN_AFTER", 2,
       {{REPORT, "Returncode: 0"},
        {"Befehl nach dem Backup fehlgeschlagen: B\xc3\xbcro",
         "Fehler: RUN_AFTER[0] (/bin/sh) endete mit Status 3; letzte Zeilen: kein Dump, Passwort ***"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    m_mark = server->events().size();
    fs::remove(m_dir.path() / "quillhold-state.json");  // each case a first run
    play(SUMMARY + "\n", 0);
    Json repo = record();
    repo[c.key] = Json::array(
        {Json::array({"/bin/sh", "-c", "echo 'kein Dump, Passwort " + PASSWORD + "'; exit 3"})});
    configure(Json::array({repo}));
    auto service = start();
    const auto delivered = mails(c.sessions);
    stop(*service);
    ASSERT_EQ(delivered.size(), c.mails.size()) << service->err();
    for (const auto& [subject, line] : c.mails) {
      SCOPED_TRACE(subject);
      EXPECT_EQ(with_subject(delivered, subject), 1u);
      bool found = false;
      for (const auto& mail : delivered)
        found |= mail["subject"] == subject &&
                 mail["body"].get<std::string>().find(line) != std::string::npos;
      EXPECT_TRUE(found) << nlohmann::json(delivered).dump(2);
    }
    expect_no_secret(delivered, *service);
  }
}

}  // namespace
