// The repository care seen from outside: the built service with Debian's restic on real local
// repositories, behind a script that notes every restic command line; snapshots of another
// host in the same repository; locks held by other restic processes; the SMTP test server for
// the start-up mail and the reports.
#include "integration/service_harness.h"
#include "smtp/test_mail_server.h"
#include "support/spawn.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <map>
#include <random>
#include <memory>
#include <sstream>
#include <thread>

namespace testing_support {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

const std::string PASSWORD = "Pflege-Geheimnis-77";

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

class CareService : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { mail = std::make_unique<test_mail::Server>(); }
  static void TearDownTestSuite() { mail.reset(); }

  CareService() {
    fs::create_directories(root / "data");
    write_file(root / "data" / "a.txt", "eins\n");
    // Debian's restic, each of its command lines noted first. While the file fail-forget is
    // there, its forget fails as on a damaged repository (which restic cannot be made to show
    // while its backups go through).
    write_file(restic_file(), "#!/bin/sh\nprintf '%s\\n' \"$*\" >> '" + calls_file().string() +
                                  "'\nif [ \"$1\" = forget ] && [ -f '" +
                                  (root / "fail-forget").string() +
                                  "' ]; then echo \"Fatal: Repository kaputt, Passwort " + PASSWORD +
                                  "\" >&2; exit 1; fi\nexec /usr/bin/restic \"$@\"\n");
    fs::permissions(restic_file(), fs::perms::owner_all);
    EXPECT_EQ(restic("init").first, 0);
    m_mark = mail->events().size();
  }

  fs::path restic_file() const { return root / "work" / "quillhold_linux_64"; }
  fs::path calls_file() const { return root / "calls.txt"; }
  std::string repo() const { return (root / "repo").string(); }

  // Debian's restic on the repository with `args`: exit status and standard output.
  std::pair<int, std::string> restic(const std::string& args) const {
    const std::string command = "RESTIC_PASSWORD='" + PASSWORD + "' RESTIC_CACHE_DIR='" +
                                (root / "cache").string() + "' /usr/bin/restic -r '" + repo() +
                                "' " + args + " 2>/dev/null";
    std::string out;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) return {-1, ""};
    char buffer[4096];
    while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
    const int status = ::pclose(pipe);
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
  }

  // The snapshots of `host` in the repository.
  std::size_t snapshots_of(const std::string& host) const {
    const auto [status, out] = restic("snapshots --json");
    EXPECT_EQ(status, 0) << out;
    std::size_t n = 0;
    for (const auto& snapshot : Json::parse(out)) n += snapshot["hostname"] == host;
    return n;
  }

  Json record(const std::string& name, double interval = 60) const {
    Json repo_json = repo_record(name, repo(), (root / "data").string());
    repo_json["RESTIC_PASSWORD"] = PASSWORD;
    repo_json["BACKUP_INTERVAL"] = interval;
    return repo_json;
  }

  void configure(const Json& repos, Json extra = Json::object()) const {
    Json config = {{"LOG_LEVEL", "DEBUG"},
                   {"REPOSITORIES", repos},
                   {"MAIL",
                    {{"SMTP_SERVER", "localhost"},
                     {"SMTP_PORT", mail->port()},
                     {"SENDER", "quillhold@example.test"},
                     {"DESTINATION", "admin@example.test"},
                     {"USERNAME", test_mail::USER},
                     {"PASSWORD", test_mail::PASSWORD}}}};
    for (const auto& [key, value] : extra.items()) config[key] = value;
    write_file(root / "config.json", config.dump(2));
    fs::permissions(root / "config.json", fs::perms::owner_read | fs::perms::owner_write);
  }

  std::unique_ptr<Service> start() const {
    return std::make_unique<Service>(
        root, std::map<std::string, std::string>{{"SSL_CERT_FILE", mail->ca_file()},
                                                 {"RESTIC_CACHE_DIR", (root / "cache").string()}});
  }

  // Waits until the service's standard error holds `text` `times` times.
  static bool wait_count(Service& service, const std::string& text, std::size_t times,
                         std::chrono::seconds limit = std::chrono::seconds(90)) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (count(service.err(), text) < times) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
  }

  static void stop(Service& service) {
    service.signal(SIGTERM);
    EXPECT_EQ(service.wait_exit(), 0) << service.err();
  }

  // The restic command lines the service ran, without the program.
  std::vector<std::string> calls() const {
    return fs::exists(calls_file()) ? lines_of(read_file(calls_file()))
                                    : std::vector<std::string>{};
  }
  std::size_t calls_starting(const std::string& start) const {
    std::size_t n = 0;
    for (const auto& call : calls()) n += call.rfind(start, 0) == 0;
    return n;
  }

  // The subjects of the mails delivered since the test began, once `sessions` have closed.
  std::vector<std::string> subjects(std::size_t sessions) const {
    std::vector<std::string> found;
    for (const auto& m : test_mail::of_kind(mail->closed_sessions_since(m_mark, sessions), "DATA"))
      found.push_back(m["subject"]);
    return found;
  }

  // Whether the repository holds a lock: a file under its id (restic writes it under a
  // temporary name first).
  bool locked() const {
    std::error_code error;
    for (const auto& lock : fs::directory_iterator(root / "repo" / "locks", error))
      if (lock.path().filename().string().size() == 64) return true;
    return false;
  }

  // Debian's restic running `args` on the repository, its standard input a FIFO that the test
  // holds open (given `input` first): it keeps its lock until `feed` is closed. Waits until the
  // lock is in the repository.
  struct LockHolder {
    pid_t pid = -1;
    int feed = -1;
  };
  LockHolder hold_lock(const std::vector<std::string>& args, const std::string& input = "") const {
    const fs::path fifo = root / "input";
    LockHolder holder;
    if (::mkfifo(fifo.c_str(), 0600) != 0) return holder;
    // Opened before the holder starts, which then finds a writer at once.
    holder.feed = ::open(fifo.c_str(), O_RDWR | O_CLOEXEC);
    if (holder.feed < 0) return holder;
    std::vector<std::string> argv = {"/usr/bin/env", "RESTIC_PASSWORD=" + PASSWORD,
                                     "RESTIC_CACHE_DIR=" + (root / "cache").string(),
                                     "/usr/bin/restic", "-r", repo()};
    argv.insert(argv.end(), args.begin(), args.end());
    holder.pid = test_support::spawn(argv, root / "holder.log", fifo);
    if (!input.empty() &&
        ::write(holder.feed, input.data(), input.size()) != static_cast<ssize_t>(input.size()))
      return holder;
    for (int i = 0; i < 600 && !locked(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return holder;
  }

  ScratchDir dir;
  fs::path root = dir.path();
  std::size_t m_mark = 0;
  static inline std::unique_ptr<test_mail::Server> mail;
};

// A repository shared with another host: several runs with KEEP_LAST 2 leave this host's
// last two snapshots and every snapshot of the other host; forget names this host, and prune
// runs once in its interval.
TEST_F(CareService, KeepsTheLastTwoOfThisHostAndEveryOtherHostsSnapshot) {
  ASSERT_EQ(restic("backup --host other '" + (root / "data").string() + "'").first, 0);
  ASSERT_EQ(restic("backup --host other '" + (root / "data").string() + "'").first, 0);
  Json repo_json = record("Daten", 0.05);  // every three seconds
  repo_json["RETENTION"] = {{"KEEP_LAST", 2}, {"INTERVAL_HOURS", 0.0001}};
  repo_json["PRUNE"] = {{"INTERVAL_HOURS", 24}};
  configure(Json::array({repo_json}), {{"STATUS_DIR", (root / "status").string()}});
  auto service = start();
  ASSERT_TRUE(wait_count(*service, "Repo Daten: 1 Snapshots entfernt, 2 behalten (Regel: KEEP_LAST 2)", 2))
      << service->err();
  stop(*service);

  EXPECT_EQ(snapshots_of(this_host()), 2u);
  EXPECT_EQ(snapshots_of("other"), 2u);
  EXPECT_NE(service->err().find("Repo Daten: 0 Snapshots entfernt, 1 behalten (Regel: KEEP_LAST 2)"),
            std::string::npos);
  const std::string forget = "forget -r " + repo() + " --host " + this_host() + " --keep-last 2 --json";
  EXPECT_GE(calls_starting(forget), 3u);
  EXPECT_EQ(calls_starting("forget"), calls_starting(forget));
  EXPECT_EQ(calls_starting("prune"), 1u);
  EXPECT_EQ(calls_starting("prune -r " + repo() + " --max-unused 5%"), 1u);
  EXPECT_NE(service->err().find("Repo Daten: restic prune beendet (MAX_UNUSED 5%)."),
            std::string::npos);

  const Json state = Json::parse(read_file(root / "quillhold-state.json"));
  const Json& entry = state["repositories"][0];
  EXPECT_EQ(entry["REPO_NAME"], "Daten");
  EXPECT_EQ(entry["snapshots_kept"], 2);
  EXPECT_TRUE(entry["last_forget"].is_number_integer());
  EXPECT_TRUE(entry["last_prune"].is_number_integer());
  EXPECT_EQ(service->err().find(PASSWORD), std::string::npos);

  // The status files show the same facts.
  const std::string prom = read_file(root / "status" / "quillhold.prom");
  const std::string labels = "{repo=\"Daten\",index=\"0\"} ";
  EXPECT_NE(prom.find("quillhold_snapshots_kept" + labels + "2\n"), std::string::npos) << prom;
  EXPECT_NE(prom.find("quillhold_snapshots_removed_total" + labels +
                      std::to_string(entry["snapshots_removed_total"].get<int>()) + "\n"),
            std::string::npos)
      << prom;
  EXPECT_NE(prom.find("quillhold_last_forget_success_timestamp_seconds" + labels +
                      std::to_string(entry["last_forget"].get<long long>()) + "\n"),
            std::string::npos)
      << prom;
  EXPECT_NE(prom.find("quillhold_last_prune_success_timestamp_seconds" + labels +
                      std::to_string(entry["last_prune"].get<long long>()) + "\n"),
            std::string::npos)
      << prom;
  const Json status = Json::parse(read_file(root / "status" / "quillhold-status.json"));
  EXPECT_EQ(status["repositories"][0]["snapshots_kept"], 2);
}

// With the default interval of 24 hours, the forget after the first backup is the only one,
// also after a restart: its time is in the state file. Without PRUNE no prune runs.
TEST_F(CareService, DefaultIntervalForgetsOnceADayAlsoAcrossARestart) {
  Json repo_json = record("Daten", 0.05);
  repo_json["RETENTION"] = {{"KEEP_LAST", 1}};
  configure(Json::array({repo_json}));
  for (int start_number = 0; start_number < 2; ++start_number) {
    SCOPED_TRACE(start_number);
    auto service = start();
    // The second backup starts after the forget that the first one would be followed by.
    ASSERT_TRUE(wait_count(*service, "Backupprozess beendet", 2)) << service->err();
    stop(*service);
    EXPECT_EQ(count(service->err(), "Snapshots entfernt"), start_number == 0 ? 1u : 0u)
        << service->err();
  }
  EXPECT_EQ(calls_starting("forget"), 1u);
  EXPECT_EQ(calls_starting("prune"), 0u);  // only where PRUNE is set
}

// Each refused RETENTION gives its ERROR, the start-up mail lists it, and no forget runs: the
// snapshots stay. RETENTION null counts as absent.
TEST_F(CareService, RefusedPoliciesForgetNothing) {
  ASSERT_EQ(restic("backup '" + (root / "data").string() + "'").first, 0);
  const std::pair<const char*, const char*> refused[] = {
      {R"({"KEEP_LAST": 0})", "RETENTION.KEEP_LAST 0 wird nicht angenommen"},
      {R"({"KEEP_DAILY": -1})", "RETENTION.KEEP_DAILY -1 wird nicht angenommen"},
      {R"({"KEEP_LAST": 1.5})", "RETENTION.KEEP_LAST 1.5 wird nicht angenommen"},
      {R"({"KEEP_LAST": "7"})", "RETENTION.KEEP_LAST '7' wird nicht angenommen"},
      {R"({"KEEP_LAST": 1, "KEEP_DAYS": 7})", "RETENTION.KEEP_DAYS ist kein bekannter"},
      {"{}", "RETENTION {} nennt keine Regel"},
      {"[]", "RETENTION [] wird nicht angenommen"},
  };
  Json repos = Json::array();
  for (std::size_t i = 0; i < std::size(refused); ++i) {
    Json repo_json = record("R" + std::to_string(i));
    repo_json["RETENTION"] = Json::parse(refused[i].first);
    repos.push_back(repo_json);
  }
  Json absent = record("Ohne");
  absent["RETENTION"] = nullptr;
  repos.push_back(absent);
  configure(repos, {{"ALERTS", Json::object()}});
  auto service = start();
  ASSERT_TRUE(wait_count(*service, "Backupprozess beendet", repos.size())) << service->err();
  const auto delivered =
      test_mail::of_kind(mail->closed_sessions_since(m_mark, repos.size() + 1), "DATA");
  stop(*service);

  std::string startup_mail;
  for (const auto& m : delivered)
    if (m["subject"] == "Quillhold: Konfiguration fehlerhaft") startup_mail = m["body"];
  for (std::size_t i = 0; i < std::size(refused); ++i) {
    SCOPED_TRACE(refused[i].second);
    const std::string said = "Repo R" + std::to_string(i) + ": " + refused[i].second;
    EXPECT_EQ(count(service->err(), "ERROR [quillhold] " + said), 1u) << service->err();
    EXPECT_NE(startup_mail.find(said), std::string::npos) << startup_mail;
  }
  EXPECT_EQ(service->err().find("Repo Ohne: RETENTION"), std::string::npos);
  EXPECT_EQ(calls_starting("forget"), 0u);
  EXPECT_EQ(snapshots_of(this_host()), repos.size() + 1);
}

// A forget that fails for another reason than a lock is an ERROR with restic's last lines
// (the password replaced); with ALERTS one mail tells of the streak; a forget that goes
// through ends it.
TEST_F(CareService, FailedForgetIsAnErrorWithResticsLinesAndOneMailPerStreak) {
  write_file(root / "fail-forget", "");
  Json repo_json = record("Daten", 0.05);
  repo_json["RETENTION"] = {{"KEEP_LAST", 1}, {"INTERVAL_HOURS", 0.0001}};
  configure(Json::array({repo_json}), {{"ALERTS", Json::object()}});
  auto service = start();
  const std::string failed =
      "ERROR [quillhold] Repo Daten: restic forget fehlgeschlagen (Status 1, schwerer Fehler): "
      "Fatal: Repository kaputt, Passwort ***";
  ASSERT_TRUE(wait_count(*service, failed, 3)) << service->err();
  fs::remove(root / "fail-forget");
  ASSERT_TRUE(wait_count(*service, "Repo Daten: 1 Snapshots entfernt, 1 behalten", 1))
      << service->err();
  stop(*service);
  std::size_t care_mails = 0;
  for (const auto& m : test_mail::of_kind(mail->closed_sessions_since(m_mark, 1), "DATA")) {
    EXPECT_EQ(m.dump().find(PASSWORD), std::string::npos);
    if (m["subject"] != "Aufr\xc3\xa4umen fehlgeschlagen: Daten") continue;
    ++care_mails;
    EXPECT_NE(m["body"].get<std::string>().find("    Fatal: Repository kaputt, Passwort ***\n"),
              std::string::npos)
        << m["body"];
  }
  EXPECT_EQ(care_mails, 1u);
  EXPECT_EQ(service->err().find(PASSWORD), std::string::npos);
  const Json state = Json::parse(read_file(root / "quillhold-state.json"));
  EXPECT_FALSE(state["repositories"][0].contains("care_failure_mail")) << state.dump(2);
}

// Without RETENTION restic is called as it always was: its unlock, then its backup; and
// without ALERTS no state file is written.
TEST_F(CareService, WithoutTheKeysResticRunsOnlyUnlockAndBackup) {
  configure(Json::array({record("Daten", 0.05)}), {{"STATUS_DIR", (root / "status").string()}});
  auto service = start();
  ASSERT_TRUE(wait_count(*service, "Backupprozess beendet", 2)) << service->err();
  stop(*service);
  const auto made = calls();
  ASSERT_GE(made.size(), 4u);
  for (std::size_t i = 0; i + 1 < made.size(); i += 2) {
    SCOPED_TRACE(i);
    EXPECT_EQ(made[i], "-r " + repo() + " unlock");
    EXPECT_EQ(made[i + 1],
              "backup -r " + repo() + " --compression max --json " + (root / "data").string());
  }
  EXPECT_FALSE(fs::exists(root / "quillhold-state.json"));
  const std::string prom = read_file(root / "status" / "quillhold.prom");
  EXPECT_EQ(prom.find("snapshots"), std::string::npos) << prom;
  EXPECT_EQ(prom.find("forget"), std::string::npos) << prom;
}

// Another process's backup holds the repository's lock while the forget is due: the forget
// waits (DEBUG lines, no mail of a failure) and succeeds once the lock is gone.
TEST_F(CareService, ForgetWaitsForAnotherProcesssLockAndSucceedsOnceItIsGone) {
  // restic backing up its standard input holds its lock until that input ends.
  const auto [holder, feed] = hold_lock({"backup", "--stdin", "--host", "other"}, "Daten\n");
  ASSERT_TRUE(locked()) << read_file(root / "holder.log");

  Json repo_json = record("Daten");
  repo_json["RETENTION"] = {{"KEEP_LAST", 1}};
  configure(Json::array({repo_json}), {{"ALERTS", Json::object()}});
  auto service = start();
  ASSERT_TRUE(wait_count(*service, "restic forget wartet auf die Sperre des Repositorys (Versuch 1)", 1))
      << service->err();
  ::close(feed);  // the holder's backup ends and lets its lock go
  int status = 0;
  ASSERT_EQ(::waitpid(holder, &status, 0), holder);
  ASSERT_TRUE(wait_count(*service, "Repo Daten: 0 Snapshots entfernt, 1 behalten", 1))
      << service->err();
  const auto sent = subjects(1);
  stop(*service);
  EXPECT_EQ(sent, (std::vector<std::string>{"Backupreport Daten"}));
  EXPECT_EQ(service->err().find("restic forget fehlgeschlagen"), std::string::npos) << service->err();
  EXPECT_EQ(snapshots_of("other"), 1u);
}

// A backup that meets another process's exclusive lock fails at once as restic says, and with
// LOCK_WAIT_MINUTES waits (an INFO line) and succeeds once the lock is gone, with no mail of a
// failure.
TEST_F(CareService, LockWaitMinutesLetsABackupWaitForAnExclusiveLock) {
  // restic's check holds the exclusive lock while it is stopped.
  pid_t checker = -1;
  for (int attempt = 0; attempt < 5 && checker < 0; ++attempt) {
    const pid_t started = test_support::spawn(
        {"/usr/bin/env", "RESTIC_PASSWORD=" + PASSWORD,
         "RESTIC_CACHE_DIR=" + (root / "cache").string(), "/usr/bin/restic", "-r", repo(), "check"},
        root / "checker.log");
    for (int i = 0; i < 20000 && !locked(); ++i) std::this_thread::sleep_for(std::chrono::microseconds(500));
    ::kill(started, SIGSTOP);
    if (locked()) {
      checker = started;
    } else {
      ::kill(started, SIGCONT);
      ::waitpid(started, nullptr, 0);
    }
  }
  ASSERT_GT(checker, 0) << read_file(root / "checker.log");
  struct Case {
    const char* name;
    Json extra;
    const char* subject;
  };
  const Case cases[] = {
      {"without LOCK_WAIT_MINUTES", {{"ALERTS", Json::object()}}, "Backup fehlgeschlagen: Daten"},
      {"with LOCK_WAIT_MINUTES", {{"ALERTS", Json::object()}, {"LOCK_WAIT_MINUTES", 5}},
       "Backupreport Daten"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    m_mark = mail->events().size();
    fs::remove(root / "quillhold-state.json");  // no failure streak from the case before
    configure(Json::array({record("Daten")}), c.extra);
    auto service = start();
    if (c.extra.contains("LOCK_WAIT_MINUTES")) {
      ASSERT_TRUE(wait_count(*service,
                             "INFO [quillhold] Repo Daten: das Repository ist von einem anderen "
                             "Prozess gesperrt; neuer Versuch in 15 s.",
                             1))
          << service->err();
      ::kill(checker, SIGCONT);  // the check ends and lets its lock go
      ASSERT_EQ(::waitpid(checker, nullptr, 0), checker);
      ASSERT_TRUE(wait_count(*service, "Backupprozess beendet", 1)) << service->err();
    } else {
      ASSERT_TRUE(wait_count(*service, "Repo Daten: restic endete ohne Zusammenfassung (Status 1)", 1))
          << service->err();
    }
    const auto sent = subjects(1);
    stop(*service);
    EXPECT_EQ(sent, (std::vector<std::string>{c.subject}));
  }
}

// The restic calls of the check, as the calls file shows them.
std::vector<std::string> subsets_checked(const std::vector<std::string>& made) {
  std::vector<std::string> subsets;
  for (const auto& call : made) {
    if (call.rfind("check", 0) != 0) continue;
    const auto at = call.find("--read-data-subset ");
    subsets.push_back(at == std::string::npos ? "" : call.substr(at + 19));
  }
  return subsets;
}

// With READ_DATA_DAYS 3 each check reads the next part: 1/3, 2/3, then after a restart 3/3 and
// 1/3 again; the next part lives in the state file.
TEST_F(CareService, ReadDataDaysThreeStepsInOrderAcrossARestart) {
  Json repo_json = record("Daten", 0.05);  // every three seconds
  repo_json["CHECK"] = {{"INTERVAL_HOURS", 0.0001}, {"READ_DATA_DAYS", 3}};
  configure(Json::array({repo_json}), {{"STATUS_DIR", (root / "status").string()}});
  {
    auto service = start();
    ASSERT_TRUE(wait_count(*service, "INFO [quillhold] Repo Daten: Pr\xc3\xbc" "fung ohne Fehler (Daten Teil 2/3 gelesen).", 1))
        << service->err();
    stop(*service);
  }
  EXPECT_EQ(subsets_checked(calls()), (std::vector<std::string>{"1/3", "2/3"}));
  auto service = start();
  ASSERT_TRUE(wait_count(*service, "Repo Daten: Pr\xc3\xbc" "fung ohne Fehler (Daten Teil 1/3 gelesen).", 1))
      << service->err();
  stop(*service);
  EXPECT_EQ(subsets_checked(calls()), (std::vector<std::string>{"1/3", "2/3", "3/3", "1/3"}));
  EXPECT_EQ(calls_starting("check -r " + repo() + " --read-data-subset 3/3"), 1u);
  const Json state = Json::parse(read_file(root / "quillhold-state.json"));
  EXPECT_EQ(state["repositories"][0]["check_next_subset"], 2);
  EXPECT_TRUE(state["repositories"][0]["last_check_success"].is_number_integer());
  const std::string prom = read_file(root / "status" / "quillhold.prom");
  EXPECT_NE(prom.find("quillhold_check_read_data_next_subset{repo=\"Daten\",index=\"0\"} 2\n"),
            std::string::npos)
      << prom;
  EXPECT_EQ(calls_starting("forget"), 0u);
  EXPECT_EQ(calls_starting("snapshots"), 0u);
}

// Both due after the first backup: the check, then the drill (snapshots, ls, restore); neither
// again in its interval, not after a restart either. The status files show the drill.
TEST_F(CareService, DrillAfterCheckWhenBothAreDueAndNotAgainInTheirInterval) {
  Json repo_json = record("Daten", 0.05);
  repo_json["CHECK"] = {{"INTERVAL_HOURS", 24}};
  repo_json["RESTORE_DRILL"] = {{"INTERVAL_HOURS", 24}};
  configure(Json::array({repo_json}), {{"STATUS_DIR", (root / "status").string()}});
  for (int start_number = 0; start_number < 2; ++start_number) {
    SCOPED_TRACE(start_number);
    auto service = start();
    ASSERT_TRUE(wait_count(*service, "Backupprozess beendet", 2)) << service->err();
    stop(*service);
    EXPECT_EQ(count(service->err(), "Wiederherstellungsprobe bestanden"), start_number == 0 ? 1u : 0u)
        << service->err();
  }
  std::vector<std::string> care;
  for (const auto& call : calls())
    if (call.rfind("-r ", 0) != 0 && call.rfind("backup", 0) != 0) care.push_back(call.substr(0, call.find(' ')));
  // The snapshots call and the listing run side by side.
  ASSERT_EQ(care.size(), 4u);
  std::sort(care.begin() + 1, care.begin() + 3);
  EXPECT_EQ(care, (std::vector<std::string>{"check", "ls", "snapshots", "restore"}));
  EXPECT_EQ(calls_starting("check -r " + repo()), 1u);
  EXPECT_EQ(calls_starting("snapshots -r " + repo() + " --json --host " + this_host() +
                           " --latest 1 --path " + (root / "data").string()),
            1u);
  const std::string a = (root / "data" / "a.txt").string();
  const std::string prom = read_file(root / "status" / "quillhold.prom");
  const std::string labels = "{repo=\"Daten\",index=\"0\"} ";
  EXPECT_NE(prom.find("quillhold_restore_drill_files_compared" + labels + "1\n"), std::string::npos) << prom;
  EXPECT_NE(prom.find("quillhold_restore_drill_bytes_read" + labels + "5\n"), std::string::npos) << prom;
  EXPECT_EQ(prom.find("quillhold_last_restore_drill_success_timestamp_seconds" + labels + "0\n"),
            std::string::npos)
      << prom;
  EXPECT_EQ(prom.find("quillhold_snapshots_kept"), std::string::npos) << prom;  // no RETENTION
  const Json status = Json::parse(read_file(root / "status" / "quillhold-status.json"));
  EXPECT_EQ(status["repositories"][0]["restore_drill_files_compared"], 1) << status.dump(2);
  EXPECT_TRUE(status["repositories"][0]["last_check_success"].is_string()) << status.dump(2);
  EXPECT_FALSE(fs::exists(root / "quillhold-drill"));
}

// A pack of the data damaged: the check that reads the data and the drill fail, each with its
// ERROR and its mail naming what restic found and the file.
TEST_F(CareService, DamagedPackMailsTheCheckAndTheDrillFailure) {
  std::string random(300'000, '\0');
  std::mt19937 bytes(30);
  for (char& c : random) c = static_cast<char>(bytes());
  write_file(root / "data" / "gross.bin", random);
  ASSERT_EQ(restic("backup --host " + this_host() + " '" + (root / "data").string() + "'").first, 0);
  fs::path pack;
  for (const auto& entry : fs::recursive_directory_iterator(root / "repo" / "data"))
    if (entry.is_regular_file() && (pack.empty() || entry.file_size() > fs::file_size(pack)))
      pack = entry.path();
  fs::permissions(pack, fs::perms::owner_write, fs::perm_options::add);
  {
    std::fstream file(pack, std::ios::in | std::ios::out | std::ios::binary);
    file.seekp(150'000);
    file.write("\xff\xff\xff\xff", 4);
  }
  Json repo_json = record("Daten");
  repo_json["CHECK"] = {{"INTERVAL_HOURS", 24}, {"READ_DATA_DAYS", 1}};
  repo_json["RESTORE_DRILL"] = {{"INTERVAL_HOURS", 24}};
  configure(Json::array({repo_json}), {{"ALERTS", Json::object()}});
  auto service = start();
  ASSERT_TRUE(wait_count(*service, "ERROR [quillhold] Repo Daten: Wiederherstellungsprobe fehlgeschlagen", 1))
      << service->err();
  const auto delivered = test_mail::of_kind(mail->closed_sessions_since(m_mark, 3), "DATA");
  stop(*service);
  EXPECT_NE(service->err().find("ERROR [quillhold] Repo Daten: restic check fehlgeschlagen (Status 1, "),
            std::string::npos)
      << service->err();
  const std::string gross = (root / "data" / "gross.bin").string();
  std::map<std::string, std::string> bodies;
  for (const auto& m : delivered) bodies[m["subject"]] = m["body"];
  ASSERT_TRUE(bodies.count("Pr\xc3\xbc" "fung fehlgeschlagen: Daten")) << service->err();
  ASSERT_TRUE(bodies.count("Wiederherstellung fehlgeschlagen: Daten")) << service->err();
  EXPECT_NE(bodies["Pr\xc3\xbc" "fung fehlgeschlagen: Daten"].find("Pack ID does not match"),
            std::string::npos)
      << bodies["Pr\xc3\xbc" "fung fehlgeschlagen: Daten"];
  const std::string& drill = bodies["Wiederherstellung fehlgeschlagen: Daten"];
  EXPECT_NE(drill.find("    " + gross + " nicht wiederhergestellt"), std::string::npos) << drill;
  EXPECT_NE(drill.find("ciphertext verification failed"), std::string::npos) << drill;
  EXPECT_EQ(service->err().find(PASSWORD), std::string::npos);
  const Json state = Json::parse(read_file(root / "quillhold-state.json"));
  const Json& entry = state["repositories"][0];
  EXPECT_TRUE(entry["check_failure_mail"].is_number_integer()) << state.dump(2);
  EXPECT_TRUE(entry["drill_failure_mail"].is_number_integer()) << state.dump(2);
  EXPECT_FALSE(entry.contains("last_check_success")) << state.dump(2);
  EXPECT_FALSE(entry.contains("last_drill_success")) << state.dump(2);
}

// CHECK and RESTORE_DRILL null count as absent: restic runs only its unlock and its backup, and
// no state file is written.
TEST_F(CareService, NullCheckAndDrillChangeNothing) {
  Json repo_json = record("Daten", 0.05);
  repo_json["CHECK"] = nullptr;
  repo_json["RESTORE_DRILL"] = nullptr;
  configure(Json::array({repo_json}), {{"STATUS_DIR", (root / "status").string()}});
  auto service = start();
  ASSERT_TRUE(wait_count(*service, "Backupprozess beendet", 2)) << service->err();
  stop(*service);
  for (const auto& call : calls()) {
    SCOPED_TRACE(call);
    EXPECT_TRUE(call == "-r " + repo() + " unlock" ||
                call == "backup -r " + repo() + " --compression max --json " + (root / "data").string());
  }
  EXPECT_FALSE(fs::exists(root / "quillhold-state.json"));
  const std::string prom = read_file(root / "status" / "quillhold.prom");
  EXPECT_EQ(prom.find("quillhold_last_check"), std::string::npos) << prom;
  EXPECT_EQ(prom.find("quillhold_check"), std::string::npos) << prom;
  EXPECT_EQ(prom.find("drill"), std::string::npos) << prom;
}

// Another process holds the exclusive lock (restic's key passwd, waiting for a password on a
// FIFO): the check waits for it (DEBUG lines) until the next backup, mails nothing, and passes
// once the lock is gone.
TEST_F(CareService, CheckWaitsForAnotherProcesssLockAndPassesOnceItIsGone) {
  const auto [holder, feed] = hold_lock({"key", "passwd"});
  ASSERT_TRUE(locked()) << read_file(root / "holder.log");

  Json repo_json = record("Daten", 0.05);
  repo_json["CHECK"] = {{"INTERVAL_HOURS", 24}};
  configure(Json::array({repo_json}), {{"ALERTS", Json::object()}});
  auto service = start();
  ASSERT_TRUE(wait_count(*service,
                         "DEBUG [quillhold] Repo Daten: restic check wartet weiter auf die Sperre "
                         "des Repositorys; der n\xc3\xa4" "chste Lauf versucht es wieder.",
                         1))
      << service->err();
  ::close(feed);  // restic reads no password and ends, its lock gone
  ::kill(holder, SIGTERM);
  ASSERT_EQ(::waitpid(holder, nullptr, 0), holder);
  ASSERT_TRUE(wait_count(*service, "INFO [quillhold] Repo Daten: Pr\xc3\xbc" "fung ohne Fehler (nur Struktur).", 1))
      << service->err();
  stop(*service);
  EXPECT_EQ(service->err().find("restic check fehlgeschlagen"), std::string::npos) << service->err();
  const Json state = Json::parse(read_file(root / "quillhold-state.json"));
  EXPECT_FALSE(state["repositories"][0].contains("check_failure_mail")) << state.dump(2);
  EXPECT_TRUE(state["repositories"][0]["last_check_success"].is_number_integer()) << state.dump(2);
}

}  // namespace
}  // namespace testing_support
