// Tests of the heartbeat pings: the check names and URLs, the failure text, and the pings of
// runs as a real HTTPS watcher (the recorder) receives them.
#include "app/monitor/heartbeat.h"

#include "app/run_outcome.h"
#include "app/monitor/ping_recorder.h"
#include "smtp/test_mail_server.h"
#include "support/log_capture.h"
#include "support/scoped_env.h"

#include <gtest/gtest.h>

#include <stdlib.h>

#include <memory>
#include <stdexcept>

namespace app {
namespace {

using test_pings::Recorder;
using test_pings::sequence;
using Strings = std::vector<std::string>;

// A null URL leaves the key out of the record altogether, so by default the code under test sees a
// record that never mentions HEARTBEAT_URL. The parameter is Json rather than a string so that
// cases can also plant a number or an array there.
Json record_with_heartbeat(const std::string& name, const Json& heartbeat_url = nullptr) {
  Json r = {{"REPO_NAME", name},       {"REPO_URL", "/srv/repo"}, {"RESTIC_PASSWORD", "pw"},
            {"FILES_TO_BACKUP", "/d"}, {"REPO_BACKEND", "LOCAL"}, {"BACKUP_INTERVAL", 60}};
  if (!heartbeat_url.is_null()) r["HEARTBEAT_URL"] = heartbeat_url;
  return r;
}

TEST(HeartbeatUrl, SharedBaseGivesEachHostAndRecordItsCheck) {
  struct Case {
    const char* what;
    std::string host;
    Json name;
    Json own_url;
    std::optional<std::string> base;
    std::optional<std::string> expected;
  };
  // In the expected names letters are lowered and every other sign becomes a hyphen, without runs
  // being merged: "../a/b?c#d" turns into "---a-b-c-d", and with the host "h" and its joining
  // hyphen into "h----a-b-c-d". The two bytes of "ü" count as one character and give a single
  // hyphen, so "PC-Büro.local" becomes "pc-b-ro-local".
  const Case cases[] = {
      {"plain", "nas01", "Daten", nullptr, "https://hc.example/ping/KEY",
       "https://hc.example/ping/KEY/nas01-daten"},
      {"upper case, blanks and dots", "PC-Büro.local", "Server B\xc3\xbcro 2", nullptr,
       "https://hc.example/ping/KEY", "https://hc.example/ping/KEY/pc-b-ro-local-server-b-ro-2"},
      {"base ending in a slash", "h", "r", nullptr, "https://hc.example/ping/KEY/",
       "https://hc.example/ping/KEY/h-r"},
      {"signs that would change the path", "h", "../a/b?c#d", nullptr, "https://w.example",
       "https://w.example/h----a-b-c-d"},
      {"a name that is not text", "h", 42, nullptr, "https://w.example", "https://w.example/h-42"},
      {"the record's own URL, as it is", "h", "r", "https://w.example/0c5a-Own", "https://other",
       "https://w.example/0c5a-Own"},
      {"own URL without a base", "h", "r", "https://w.example/x", std::nullopt,
       "https://w.example/x"},
      {"neither", "h", "r", nullptr, std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Json r = record_with_heartbeat("x", c.own_url);
    // The name is set afterwards because the helper takes only a string, while one case needs the
    // number 42 as a name.
    r["REPO_NAME"] = c.name;
    EXPECT_EQ(ping_url(RepoRecord(r), c.base, c.host), c.expected);
  }
}

// A URL of the wrong type must throw, not count as absent: with no base given, treating 7 as "no
// URL" would quietly return nullopt and the record would go unwatched.
TEST(HeartbeatUrl, OwnUrlThatIsNotTextIsAConfigError) {
  Json r = record_with_heartbeat("r", 7);
  EXPECT_THROW(ping_url(RepoRecord(r), std::nullopt, "h"), ConfigError);
}

TEST(FailureBody, NamesFailureStatusAndErrorLinesWithinTheLimit) {
  RunOutcome outcome;
  outcome.result = RunResult::failed;
  outcome.exit_status = 12;
  outcome.failure = "restic endete mit Status 12.";
  outcome.stderr_tail = {"Fatal: wrong password or no key found", "zweite Zeile"};
  const std::string body = failure_body(outcome);
  // Position 0 is the point here: the failure sentence has to open the body, while the parts
  // checked below may stand anywhere after it.
  EXPECT_EQ(body.find("restic endete mit Status 12.\n"), 0u) << body;
  EXPECT_NE(body.find("Exit-Status von restic: 12 (" + exit_status_meaning(12) + ")"),
            std::string::npos);
  EXPECT_NE(body.find("Fatal: wrong password or no key found\nzweite Zeile\n"), std::string::npos);

  // A huge error text is cut at the limit, never inside a character.
  std::string umlauts;
  // Each "ä" is two bytes, so this makes 6000 bytes in which every second position lies inside a
  // character.
  for (int i = 0; i < 3000; ++i) umlauts += "\xc3\xa4";
  outcome.stderr_tail = {std::string(6001, 'x'), umlauts};
  const std::string cut = failure_body(outcome);
  EXPECT_LE(cut.size(), FAILURE_BODY_LIMIT);
  // Dropping a half "ä" costs one byte at most, so the body may end one byte short of the limit
  // but no shorter. This also proves that the text really was long enough to be cut.
  EXPECT_GE(cut.size(), FAILURE_BODY_LIMIT - 1);
  // 0xc3 is the first byte of "ä"; as the last byte of the body it would be a character cut in
  // half.
  EXPECT_NE(static_cast<unsigned char>(cut.back()), 0xc3u);
}

// The listener against a real HTTPS watcher that trusts only its own CA.
class HeartbeatPings : public ::testing::Test {
 protected:
  // One recorder serves the whole suite, so its requests pile up from test to test and each test
  // counts from a mark of its own. The recorder must exist first, because the variable points at
  // its CA file; the teardown goes the other way round and restores the environment before the
  // recorder goes.
  static void SetUpTestSuite() {
    recorder = std::make_unique<Recorder>();
    trust = std::make_unique<test_support::ScopedEnv>("SSL_CERT_FILE", recorder->ca_file());
  }
  static void TearDownTestSuite() {
    trust.reset();
    recorder.reset();
  }
  // The recorder is shared, so a test that left it refusing pings would otherwise make the next
  // one fail.
  void SetUp() override { recorder->set_answering(true); }

  static RunOutcome ended(RunResult result, std::optional<int> status, std::string failure = "",
                          std::vector<std::string> tail = {}) {
    RunOutcome outcome;
    outcome.result = result;
    outcome.exit_status = status;
    outcome.failure = std::move(failure);
    outcome.stderr_tail = std::move(tail);
    return outcome;
  }

  // The requests that came after the first `mark`, once `count` of them have.
  static std::vector<nlohmann::json> since(std::size_t mark, std::size_t count) {
    auto all = recorder->wait_for(mark + count);
    return {all.begin() + static_cast<long>(std::min(mark, all.size())), all.end()};
  }

  static inline std::unique_ptr<Recorder> recorder;
  static inline std::unique_ptr<test_support::ScopedEnv> trust;  // SSL_CERT_FILE: its CA
};

TEST_F(HeartbeatPings, EachWayOfEndingSendsItsPing) {
  struct Case {
    const char* what;
    RunOutcome outcome;
    Strings expected;
  };
  // The last entry of `expected` tells how a run's end is reported: a GET on the bare check for a
  // backup that was made, a POST to /fail for one that was not, and nothing after /start when the
  // service itself stopped the run.
  const Case cases[] = {
      {"success", ended(RunResult::success, 0), {"GET /c/ok/start", "GET /c/ok"}},
      {"incomplete: a backup was made",
       ended(RunResult::incomplete, 3),
       {"GET /c/ok/start", "GET /c/ok"}},
      {"failed",
       ended(RunResult::failed, 12, "restic endete mit Status 12.", {"Fatal: x"}),
       {"GET /c/ok/start", "POST /c/ok/fail"}},
      {"restic never started",
       ended(RunResult::not_started, std::nullopt, "nicht gestartet."),
       {"GET /c/ok/start", "POST /c/ok/fail"}},
      {"killed",
       ended(RunResult::killed, -9, "restic wurde beendet."),
       {"GET /c/ok/start", "POST /c/ok/fail"}},
      {"the service's own stop", ended(RunResult::stopped, -15), {"GET /c/ok/start"}},
  };
  // The list is indexed by record: index 0 has no URL and index 1 has one. Both get the same calls
  // below, so a ping sent for index 0 would show up as a surplus request.
  HeartbeatListener listener({std::nullopt, recorder->base_url() + "/c/ok"});
  Json r = record_with_heartbeat("Zwei");
  const RepoRecord repo(r);
  test_support::LogCapture log;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::size_t mark = recorder->requests().size();
    listener.run_started(0, repo);  // a record without a URL: no ping
    listener.run_ended(0, repo, c.outcome);
    listener.run_started(1, repo);
    listener.run_ended(1, repo, c.outcome);
    auto got = since(mark, c.expected.size());
    // Nothing of this case may still be under way when the next turn takes its mark, or it would
    // be counted there.
    listener.flush();
    EXPECT_EQ(sequence(got), c.expected);
    if (c.expected.back().starts_with("POST")) {
      EXPECT_EQ(got.back()["body"], failure_body(c.outcome));
      EXPECT_EQ(got.back()["content_type"], "text/plain; charset=utf-8");
    }
  }
  // A failed backup is not a failed ping: even the cases that post to /fail were delivered, so the
  // heartbeat has no error to log.
  EXPECT_EQ(log.count("error"), 0) << log.text();
}

TEST_F(HeartbeatPings, WatcherThatIsDownIsLoggedOncePerStreak) {
  test_support::LogCapture log;
  const RunOutcome ok = ended(RunResult::success, 0);
  Json r = record_with_heartbeat("Büro");
  const RepoRecord repo(r);
  // Short limits keep the test quick even if a connection attempt hangs instead of being refused.
  net::Deadline quick;
  quick.connect = std::chrono::seconds(2);
  quick.total = std::chrono::seconds(4);

  // Nothing listens on the port: each ping fails at once, one ERROR for the streak.
  HeartbeatListener nobody({"https://127.0.0.1:" + std::to_string(test_mail::unused_port())},
                           quick);
  // Three runs with a start and an end ping each make six failures in a row, of which just the
  // first may be logged.
  for (int run = 0; run < 3; ++run) {
    nobody.run_started(0, repo);
    nobody.run_ended(0, repo, ok);
  }
  nobody.flush();
  EXPECT_EQ(log.count("error Heartbeat für Repo Büro nicht angekommen: "), 1) << log.text();

  // A watcher that answers 503 for a while, then recovers: one ERROR, one INFO.
  HeartbeatListener listener({recorder->base_url() + "/c/b"}, quick);
  recorder->set_answering(false);
  listener.run_started(0, repo);
  listener.run_ended(0, repo, ok);
  listener.flush();
  EXPECT_EQ(log.count("HTTP-Status 503"), 1) << log.text();
  recorder->set_answering(true);
  // A single ping that arrives ends the streak, so the start ping alone must bring the recovery
  // message.
  listener.run_started(0, repo);
  listener.flush();
  EXPECT_EQ(log.count("info Heartbeat für Repo Büro kommt wieder an."), 1) << log.text();
  // The two errors are one from each listener: the streak belongs to the listener, so the second
  // one reports its own first failure although the first had already reported the same record.
  EXPECT_EQ(log.count("error"), 2) << log.text();

  // A check the watcher does not know (404) fails too.
  HeartbeatListener unknown({recorder->base_url() + "/missing/x"}, quick);
  unknown.run_started(0, repo);
  unknown.flush();
  EXPECT_EQ(log.count("HTTP-Status 404"), 1) << log.text();
}

// A watcher that answers with a redirect has not taken the ping, and the redirect is not
// followed: the ping's key goes to no other place.
TEST_F(HeartbeatPings, RedirectIsAFailedPingAndIsNotFollowed) {
  test_support::LogCapture log;
  Json r = record_with_heartbeat("Büro");
  const RepoRecord repo(r);
  const std::size_t mark = recorder->requests().size();
  HeartbeatListener moved({recorder->base_url() + "/moved/x"});
  moved.run_started(0, repo);
  moved.flush();
  EXPECT_EQ(log.count("error Heartbeat für Repo Büro nicht angekommen: der Empfänger antwortete "
                      "mit HTTP-Status 301"),
            1)
      << log.text();
  // A marker ping shows what came before it.
  send_ping({recorder->base_url() + "/c/marke", {}});
  // The marker is sent after the flush, so a followed redirect that reached the recorder would
  // stand between the two requests and push the marker out of second place.
  EXPECT_EQ(sequence(since(mark, 2)), (Strings{"GET /moved/x/start", "GET /c/marke"}));
}

// A watcher that takes the ping and does not answer holds no run: the listener returns while
// the ping waits, and the ping arrives once the watcher answers, within its deadline. The
// pings of one check keep their order.
TEST_F(HeartbeatPings, WatcherThatDoesNotAnswerHoldsNoRun) {
  test_support::LogCapture log;
  Json r = record_with_heartbeat("Büro");
  const RepoRecord repo(r);
  const std::size_t mark = recorder->requests().size();
  HeartbeatListener held({recorder->base_url() + "/hold/x"});
  // Both calls are made on the thread that later lets the watcher answer. If either waited for the
  // reply, the release could not come until the ping had run out of time, and that failure would
  // be logged.
  held.run_started(0, repo);
  held.run_ended(0, repo, ended(RunResult::success, 0));
  // Back on the run's thread while the watcher still holds the start ping.
  recorder->release();
  held.flush();
  EXPECT_EQ(sequence(since(mark, 2)), (Strings{"GET /hold/x/start", "GET /hold/x"}));
  EXPECT_EQ(log.count("error"), 0) << log.text();
  // The shared recorder goes back to holding such requests, as this test found it; doing so before
  // the flush could leave the end ping waiting.
  recorder->hold();
}

TEST(HeartbeatListenerOfConfig, OnlyUsableUrlsArePinged) {
  struct Case {
    const char* what;
    Json config;
    bool listener;
    const char* error;  // part of the one ERROR logged; nullptr: none
  };
  const Case cases[] = {
      {"no key anywhere", {{"REPOSITORIES", {record_with_heartbeat("a")}}}, false, nullptr},
      {"a top-level base",
       {{"HEARTBEAT_URL", "https://w.example"}, {"REPOSITORIES", {record_with_heartbeat("a")}}},
       true,
       nullptr},
      {"a base that is not text",
       {{"HEARTBEAT_URL", 5}, {"REPOSITORIES", {record_with_heartbeat("a")}}},
       false,
       "HEARTBEAT_URL muss Text sein, ist aber number"},
      {"a plain-HTTP base",
       {{"HEARTBEAT_URL", "http://w.example"}, {"REPOSITORIES", {record_with_heartbeat("a")}}},
       false,
       "Konfiguration: HEARTBEAT_URL muss mit https:// beginnen"},
      {"one record's own plain-HTTP URL",
       {{"REPOSITORIES", {record_with_heartbeat("a", "http://w.example/x"),
                          record_with_heartbeat("b", "HTTPS://w.example/y")}}},
       true,
       "Repo a: HEARTBEAT_URL muss mit https:// beginnen"},
      {"a record's URL that is not text",
       {{"REPOSITORIES", {record_with_heartbeat("a", Json::array())}}},
       false,
       "HEARTBEAT_URL muss Text sein"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    test_support::LogCapture log;
    // The host name comes in as a function, which keeps the result independent of the machine and
    // lets the next test make it fail.
    auto listener = make_heartbeat_listener(c.config, configured_records(c.config), [] { return std::string("host"); });
    EXPECT_EQ(listener != nullptr, c.listener);
    if (c.error) {
      // The two counts together say that there is exactly one error and that it is the expected
      // one.
      EXPECT_EQ(log.count("error"), 1) << log.text();
      EXPECT_EQ(log.count(c.error), 1) << log.text();
    } else {
      EXPECT_EQ(log.count("error"), 0) << log.text();
    }
  }
}

TEST(HeartbeatListenerOfConfig, HostThatCannotBeReadLeavesTheBaseUnused) {
  test_support::LogCapture log;
  Json config = {{"HEARTBEAT_URL", "https://w.example"},
                 {"REPOSITORIES", {record_with_heartbeat("a")}}};
  // The exception from the host function must not leave the call, or a host without a readable
  // name would stop the caller. It becomes one logged error, and since the base was the only
  // source of URLs here, no listener is made.
  auto listener = make_heartbeat_listener(
      config, configured_records(config), []() -> std::string { throw std::runtime_error("Hostname nicht lesbar: x"); });
  EXPECT_EQ(listener, nullptr);
  EXPECT_EQ(log.count("error Hostname nicht lesbar: x; es werden keine Heartbeats"), 1)
      << log.text();
}

}  // namespace
}  // namespace app
