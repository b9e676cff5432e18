// Tests of delivery against a real SMTP server with implicit TLS and AUTH.
#include "smtp/smtp.h"

#include "smtp/test_mail_server.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

using nlohmann::json;

class SmtpDelivery : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { server = std::make_unique<test_mail::TrustedServer>(); }
  static void TearDownTestSuite() { server.reset(); }

  static smtp::Settings settings() {
    smtp::Settings s;
    s.server = "localhost";
    s.port = server->port();
    s.username = test_mail::USER;
    s.password = test_mail::PASSWORD;
    return s;
  }

  static inline std::unique_ptr<test_mail::TrustedServer> server;
};

TEST_F(SmtpDelivery, DeliversMessageByteForByte) {
  // A folded non-ASCII subject, a line that starts with a dot (SMTP's end marker), a line
  // longer than any encoded line, and a last line of blanks with no line end.
  const std::string subject = "Backupreport B\xc3\xbcro \xc3\xa4" + std::string(60, 'x');
  const std::string body = "    Dateien hinzugef\xc3\xbct: 1\n.\n" + std::string(100, 'z') +
                           "\n\n    Ver\xc3\xa4nderte Verzeichnisse: 2\n    ";
  std::size_t mark = server->events().size();
  smtp::send(settings(), "sender@example.test", "dest@example.test",
             smtp::build_message({subject, "sender@example.test", body}));

  auto events = server->closed_sessions_since(mark, 1);
  auto data = test_mail::of_kind(events, "DATA");
  ASSERT_EQ(data.size(), 1u);
  EXPECT_EQ(data[0]["mail_from"], "sender@example.test");
  EXPECT_EQ(data[0]["rcpt_tos"], json::array({"dest@example.test"}));
  EXPECT_EQ(data[0]["login"], test_mail::USER);
  EXPECT_EQ(data[0]["subject"], subject);
  EXPECT_EQ(data[0]["headers"]["From"], "sender@example.test");
  EXPECT_EQ(data[0]["content_type"], "text/plain");
  EXPECT_EQ(data[0]["charset"], "utf-8");
  EXPECT_EQ(data[0]["body"], body);
  // The recipient stands in the envelope only.
  EXPECT_FALSE(data[0]["headers"].contains("To"));
  // A standard parser in strict mode finds no defect, and reads the Date and the Message-ID
  // that mail servers and readers expect.
  const json& strict = data[0]["strict"];
  EXPECT_TRUE(strict["error"].is_null()) << strict.dump();
  EXPECT_TRUE(strict["to"].is_null());
  EXPECT_EQ(strict["message_id"].get<std::string>().substr(33), "@example.test>");
  EXPECT_EQ(strict["date"].get<std::string>().substr(19), "+00:00");
  EXPECT_EQ(test_mail::of_kind(events, "QUIT").size(), 1u);
}

// Each failure names its step, never holds the password, and QUIT follows exactly when
// the login had succeeded.
TEST_F(SmtpDelivery, FailuresNameTheStepAndQuitOnlyAfterLogin) {
  struct Case {
    const char* name;
    void (*adjust)(smtp::Settings&);
    std::string sender, recipient;
    std::string trusted;  // SSL_CERT_FILE for this case; empty: the test CA
    std::string error_part;
    bool session;  // the server saw a session (a failed TLS handshake makes none)
    bool quit;
  } cases[] = {
      {"wrong password", [](smtp::Settings& s) { s.password = "wrong-password"; },
       "sender@example.test", "dest@example.test", "", "Anmeldung abgelehnt", true, false},
      {"refused sender", [](smtp::Settings&) {}, "refuse@example.test", "dest@example.test",
       "", "MAIL failed: 550", true, true},
      {"refused recipient", [](smtp::Settings&) {}, "sender@example.test",
       "refuse@example.test", "", "RCPT failed: 550", true, true},
      {"refused message", [](smtp::Settings&) {}, "sender@example.test",
       "refuse-data@example.test", "", "554", true, true},
      {"untrusted certificate authority", [](smtp::Settings&) {}, "sender@example.test",
       "dest@example.test", server->other_ca_file(), "certificate", false, false},
      // With SSL_CERT_FILE set, the system's store adds nothing: the bundle alone decides.
      {"system store instead of the test CA", [](smtp::Settings&) {}, "sender@example.test",
       "dest@example.test", "/etc/ssl/certs/ca-certificates.crt", "certificate", false,
       false},
      {"host name not in certificate", [](smtp::Settings& s) { s.server = "127.0.0.1"; },
       "sender@example.test", "dest@example.test", "", "certificate", false, false},
      {"server down", [](smtp::Settings& s) { s.port = test_mail::unused_port(); },
       "sender@example.test", "dest@example.test", "", "keine Verbindung", false, false},
      {"silent server",
       [](smtp::Settings& s) {
         s.port = server->silent_port();
         s.connect_timeout = std::chrono::milliseconds(1500);
       },
       "sender@example.test", "dest@example.test", "", "Zeitüberschreitung", true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<test_support::ScopedEnv> trusted;
    if (!c.trusted.empty()) trusted.emplace("SSL_CERT_FILE", c.trusted);
    smtp::Settings s = settings();
    c.adjust(s);
    std::size_t mark = server->events().size();
    try {
      smtp::send(s, c.sender, c.recipient, smtp::build_message({"s", c.sender, "body"}));
      ADD_FAILURE() << "delivery succeeded";
    } catch (const smtp::Error& e) {
      std::string what = e.what();
      EXPECT_NE(what.find(c.error_part), std::string::npos) << what;
      EXPECT_NE(what.find("smtps://"), std::string::npos) << what;
      EXPECT_EQ(what.find(s.password), std::string::npos) << what;
    }
    if (!c.session) continue;
    auto events = server->closed_sessions_since(mark, 1);
    EXPECT_EQ(test_mail::of_kind(events, "QUIT").size(), c.quit ? 1u : 0u);
    if (!c.quit) {
      EXPECT_TRUE(test_mail::of_kind(events, "MAIL").empty());
    }
  }
}

// Both threads share the server and the process environment, while each builds its own settings
// and message. The sessions may overlap in any way, so nothing below relies on which one came
// first.
TEST_F(SmtpDelivery, TwoDeliveriesAtOnceBothArrive) {
  std::size_t mark = server->events().size();
  auto deliver = [](std::string subject) {
    // An exception that left the thread's function would end the whole test program, so it is
    // turned into a test failure here.
    try {
      smtp::send(settings(), "sender@example.test", "dest@example.test",
                 smtp::build_message({subject, "sender@example.test", "body of " + subject}));
    } catch (const smtp::Error& e) {
      ADD_FAILURE() << e.what();
    }
  };
  std::thread first(deliver, "first");
  std::thread second(deliver, "second");
  first.join();
  second.join();
  // Asks for two sessions, one for each delivery.
  auto data = test_mail::of_kind(server->closed_sessions_since(mark, 2), "DATA");
  ASSERT_EQ(data.size(), 2u);
  // A set, because either message may be listed first; a subject delivered twice would leave one
  // element and fail.
  std::set<std::string> subjects{data[0]["subject"], data[1]["subject"]};
  EXPECT_EQ(subjects, (std::set<std::string>{"first", "second"}));
  // Ties each body to its own subject, which shows that the two messages were not mixed up.
  for (const auto& d : data) EXPECT_EQ(d["body"], "body of " + d["subject"].get<std::string>());
}

}  // namespace
