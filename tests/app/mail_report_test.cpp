// Tests of the mail report: its text, its settings, and its delivery to a real SMTP server.
#include "app/mail_report.h"

#include "logging/logging.h"
#include "smtp/test_mail_server.h"
#include "support/log_capture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>

namespace {

using test_support::LogCapture;

using Json = nlohmann::ordered_json;

// A repository record holding only its name, all the report reads of it.
const Json REPO_R = {{"REPO_NAME", "r"}};

// Builds a new object on each call, so a test can erase or replace members without affecting the
// others.
Json summary() {
  return Json::parse(R"({"message_type":"summary","files_new":5,"files_changed":1,
    "files_unmodified":0,"dirs_new":2,"dirs_changed":7,"dirs_unmodified":11,"data_blobs":5,
    "tree_blobs":3,"data_added":1234,"total_files_processed":6,"total_bytes_processed":1000,
    "total_duration":12.9,"snapshot_id":"4f2c9a1b"})");
}

// The report for summary() with return code 3. The eleventh line is the four trailing spaces,
// which have no newline, and 12.9 seconds appear as 12.
const std::string EXPECTED_BODY =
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

TEST(ReportText, BodyIsTheElevenLines) {
  EXPECT_EQ(app::report_body(summary(), 3), EXPECTED_BODY);
}

// Fractions are cut off, not rounded: 59.999 gives 59 and 0.4 gives 0. A whole number such as 7 is
// accepted as a duration too, and a negative return code keeps its sign.
TEST(ReportText, DurationTruncatesAndReturnCodeIsDecimal) {
  struct Case {
    Json duration;
    int return_code;
    std::string seconds_line, return_line;
  } cases[] = {
      {12.9, 0, "    Backupdauer: 12 s\n", "    Returncode: 0\n"},
      {0.4, 3, "    Backupdauer: 0 s\n", "    Returncode: 3\n"},
      {59.999, 1, "    Backupdauer: 59 s\n", "    Returncode: 1\n"},
      {7, -9, "    Backupdauer: 7 s\n", "    Returncode: -9\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.duration.dump() + " " + std::to_string(c.return_code));
    Json report = summary();
    report["total_duration"] = c.duration;
    std::string body = app::report_body(report, c.return_code);
    EXPECT_NE(body.find(c.seconds_line), std::string::npos) << body;
    EXPECT_NE(body.find(c.return_line), std::string::npos) << body;
  }
}

TEST(ReportText, SubjectKeepsTheRepositoryName) {
  // The two adjacent spaces, the umlaut and the brackets must all come through unchanged.
  const Json repo = {{"REPO_NAME", "Server B\xc3\xbcro  2 (NAS)"}};
  EXPECT_EQ(app::report_subject(app::RepoRecord(repo)), "Backupreport Server B\xc3\xbcro  2 (NAS)");
  const Json nameless = {{"REPO_URL", "/x"}};
  EXPECT_THROW(app::report_subject(app::RepoRecord(nameless)), app::MailError);
}

TEST(ReportText, MissingOrWrongMemberNamesIt) {
  // The first six rows remove each summary member the report needs; the last three keep the member
  // but give it a wrong type, such as a fraction for a file count.
  struct Case {
    const char* member;
    Json value;  // null: the member is removed
  } cases[] = {
      {"snapshot_id", nullptr},   {"files_new", nullptr},       {"files_changed", nullptr},
      {"dirs_new", nullptr},      {"dirs_changed", nullptr},    {"total_duration", nullptr},
      {"total_duration", "12.9"}, {"files_new", 1.5},           {"snapshot_id", 42},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.member) + " = " + c.value.dump());
    Json report = summary();
    if (c.value.is_null()) {
      report.erase(c.member);
    } else {
      report[c.member] = c.value;
    }
    try {
      app::report_body(report, 0);
      // Reached only if report_body returns normally; without it a missing exception would let the
      // case pass.
      ADD_FAILURE() << "no failure";
    } catch (const app::MailError& e) {
      EXPECT_NE(std::string(e.what()).find(c.member), std::string::npos) << e.what();
    }
  }
}

// Complete settings for the test server's user. A test passes another password to have the login
// refused, or to have a recognisable text to look for in the log.
Json mail_config(int port, const std::string& password = test_mail::PASSWORD) {
  return {{"LOG_LEVEL", "INFO"},
          {"MAIL",
           {{"SMTP_SERVER", "localhost"},
            {"SMTP_PORT", port},
            {"SENDER", "quillhold@example.test"},
            {"DESTINATION", "admin@example.test"},
            {"USERNAME", test_mail::USER},
            {"PASSWORD", password}}}};
}

TEST(MailSettings, IncompleteSettingsLogOnceAndEveryReportFails) {
  // The port 0 never takes effect, because the key is erased on the next line.
  Json no_port = mail_config(0);
  no_port["MAIL"].erase("SMTP_PORT");
  no_port["MAIL"]["SMTP_SERVER"] = "localhost";
  Json two_missing = mail_config(465, "geheim-Passwort-1");
  two_missing["MAIL"].erase("SENDER");
  two_missing["MAIL"].erase("DESTINATION");
  Json bad_port = mail_config(465, "geheim-Passwort-1");
  // A port written as text is reported as a faulty setting, not converted to a number.
  bad_port["MAIL"]["SMTP_PORT"] = "465";
  struct Case {
    const char* name;
    Json config;
    std::string named;       // in the start-up ERROR and in every report's trace
    std::string not_named;   // a key that is fine
  } cases[] = {
      {"no MAIL", {{"LOG_LEVEL", "INFO"}}, "MAIL fehlt in der Konfiguration", "geheim"},
      {"two keys missing", two_missing, "MAIL.SENDER, MAIL.DESTINATION", "SMTP_SERVER"},
      {"port not a number", bad_port, "MAIL.SMTP_PORT", "SMTP_SERVER"},
      // Complete: no start-up ERROR, and reports go to the default port 465.
      {"port absent", no_port, "smtps://localhost:465", "Mail-Einstellungen"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    app::MailSettings mail = app::mail_settings(c.config);
    // The complete case is recognised by its expected text, which starts with the server's URL
    // instead of naming a key.
    bool complete = c.named.find("smtps://") == 0;
    // Counted before a report is sent, so this is the one error from reading the settings.
    EXPECT_EQ(log.count("error "), complete ? 0 : 1) << log.text();
    app::send_report(mail, app::RepoRecord(REPO_R), summary(), 0);
    app::send_report(mail, app::RepoRecord(REPO_R), summary(), 0);
    // Both calls return normally and log one failure each. The complete case also expects
    // failures, so it relies on no usable mail server answering on port 465 of localhost.
    EXPECT_EQ(log.count("error Konnte Mail nicht senden"), 2) << log.text();
    // Incomplete settings are named three times, once on reading and once for each of the two
    // reports; the URL shows up only in the two reports.
    EXPECT_EQ(log.count(c.named), complete ? 2 : 3) << log.text();
    EXPECT_EQ(log.text().find(c.not_named), std::string::npos) << log.text();
    EXPECT_EQ(log.text().find("geheim-Passwort"), std::string::npos) << log.text();
  }
}

// One mail server serves the whole suite, while the settings are read afresh for each test. The
// server's event list keeps growing, so a test notes its length before sending and looks only at
// what came after.
class MailReport : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { server = std::make_unique<test_mail::TrustedServer>(); }
  static void TearDownTestSuite() { server.reset(); }
  // The port is known only once the server runs, which SetUpTestSuite has seen to before the first
  // SetUp.
  void SetUp() override { mail = app::mail_settings(mail_config(server->port())); }

  app::MailSettings mail;
  static inline std::unique_ptr<test_mail::TrustedServer> server;
};

TEST_F(MailReport, DeliversTheReport) {
  LogCapture log;
  std::size_t mark = server->events().size();
  const Json repo = {{"REPO_NAME", "Server B\xc3\xbcro 1"}, {"REPO_URL", "/srv"}};
  app::send_report(mail, app::RepoRecord(repo), summary(), 3);

  auto data = test_mail::of_kind(server->closed_sessions_since(mark, 1), "DATA");
  // Stops the test here if no mail came, as the lines below index data[0].
  ASSERT_EQ(data.size(), 1u);
  EXPECT_EQ(data[0]["subject"], "Backupreport Server B\xc3\xbcro 1");
  // The exact list in its order. It holds no To header: the recipient is checked in the envelope,
  // through rcpt_tos.
  EXPECT_EQ(data[0]["header_names"],
            Json::array({"Subject", "From", "Date", "Message-ID", "MIME-Version",
                         "Content-Type", "Content-Transfer-Encoding"}));
  EXPECT_EQ(data[0]["headers"]["From"], "quillhold@example.test");
  EXPECT_EQ(data[0]["mail_from"], "quillhold@example.test");
  EXPECT_EQ(data[0]["rcpt_tos"], Json::array({"admin@example.test"}));
  EXPECT_EQ(data[0]["charset"], "utf-8");
  EXPECT_EQ(data[0]["body"], EXPECTED_BODY);
  // A delivered report leaves no line in the service's log.
  EXPECT_EQ(log.text(), "");
}

TEST_F(MailReport, ExchangeFailuresAreLoggedAndSwallowed) {
  // session tells whether the server gets to see a connection, quit whether the client is expected
  // to end it with QUIT: not after a refused login, but after a refused recipient.
  struct Case {
    const char* name;
    Json config;
    bool session, quit;
  } cases[] = {
      {"login refused", mail_config(server->port(), "falsches-Passwort"), true, false},
      {"recipient refused",
       [] {
         Json c = mail_config(server->port());
         c["MAIL"]["DESTINATION"] = "refuse@example.test";
         return c;
       }(),
       true, true},
      {"server down", mail_config(test_mail::unused_port()), false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    app::MailSettings failing = app::mail_settings(c.config);
    // Capturing starts after the settings are read, so the single error counted below stems from
    // the sending.
    LogCapture log;
    std::size_t mark = server->events().size();
    EXPECT_NO_THROW(app::send_report(failing, app::RepoRecord(REPO_R), summary(), 0));
    // The searched text runs across a line break, so the cause must directly follow the headline
    // in the same log entry.
    EXPECT_EQ(log.count("error Konnte Mail nicht senden\nError: Mail über "), 1)
        << log.text();
    // Part of the refused password "falsches-Passwort", which must not appear in the logged cause.
    EXPECT_EQ(log.text().find("Passwort"), std::string::npos) << log.text();
    // With the server down there is no session whose events could be examined.
    if (c.session) {
      auto events = server->closed_sessions_since(mark, 1);
      EXPECT_EQ(test_mail::of_kind(events, "QUIT").size(), c.quit ? 1u : 0u);
      EXPECT_TRUE(test_mail::of_kind(events, "DATA").empty());
    }
  }
}

TEST_F(MailReport, SummaryWithoutSnapshotIdSendsNothingAndEscapes) {
  LogCapture log;
  std::size_t mark = server->events().size();
  Json report = summary();
  report.erase("snapshot_id");
  // Unlike a failed delivery, which is logged and swallowed, a summary the report cannot be built
  // from throws to the caller and logs nothing.
  EXPECT_THROW(app::send_report(mail, app::RepoRecord(REPO_R), report, 0), app::MailError);
  EXPECT_EQ(log.text(), "");
  // A report is sent on the caller's thread, so a connection would already show.
  EXPECT_EQ(server->events().size(), mark);
}

TEST_F(MailReport, TwoRepositoriesReportAtOnce) {
  LogCapture log;
  std::size_t mark = server->events().size();
  // Both threads use the same MailSettings object at once, while each has its own record and
  // summary.
  auto report = [this](std::string name) {
    const Json repo = {{"REPO_NAME", name}};
    app::send_report(mail, app::RepoRecord(repo), summary(), 0);
  };
  std::thread first(report, "erstes");
  std::thread second(report, "zweites");
  first.join();
  second.join();
  auto data = test_mail::of_kind(server->closed_sessions_since(mark, 2), "DATA");
  ASSERT_EQ(data.size(), 2u);
  // Either thread may deliver first, so the subjects are compared as a set.
  std::set<std::string> subjects{data[0]["subject"], data[1]["subject"]};
  EXPECT_EQ(subjects, (std::set<std::string>{"Backupreport erstes", "Backupreport zweites"}));
  EXPECT_EQ(log.text(), "");
}

}  // namespace
