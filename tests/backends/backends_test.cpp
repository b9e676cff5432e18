// Each REPO_BACKEND end to end through the built service with Debian's restic and a real
// server: two runs (the second finds nothing changed), the summary logged and mailed,
// `restic check` afterwards, and no secret in output, log or child command lines.
#include "backends/backend_fixture.h"
#include "backends/servers.h"

#include <signal.h>
#include <unistd.h>

#include <sstream>
#include <thread>

namespace backends {
namespace {

namespace fs = std::filesystem;
using testing_support::Service;

const std::string RESTIC_PROGRAM = "./quillhold_linux_64";

// The ERROR lines of `log` until the service was asked to end (a run cut short then may
// say so), but the one saying that the icon is not shown (no desktop here) and those of
// the update checks (a development run here, with no update server).
std::string error_lines(const std::string& log) {
  std::string errors, line;
  std::istringstream lines(log.substr(0, log.find("Der Dienst wird beendet.")));
  while (std::getline(lines, line))
    if (line.find(" ERROR ") != std::string::npos &&
        line.find("Symbol im Infobereich wird nicht angezeigt") == std::string::npos &&
        line.find("Update fehlgeschlagen") == std::string::npos &&
        line.find("Job Update-Prüfung fehlgeschlagen") == std::string::npos)
      errors += line + "\n";
  return errors;
}

class Backends : public BackendFixture {
 protected:
  // Initialises the repository of `repo`, runs the service until it has backed up twice
  // and checks everything a user sees of it. `env` reaches the service and restic.
  void back_up_twice(Json repo, const Env& env) {
    const std::string name = repo["REPO_NAME"], url = repo["REPO_URL"];
    auto init = restic({"-r", url, "init"}, restic_env(env));
    ASSERT_EQ(init.status, 0) << init.output;
    use_real_restic();
    repo["BACKUP_INTERVAL"] = 0.1;  // six seconds
    configure(Json::array({repo}));
    std::size_t mark = mail->events().size();

    Service service(root(), service_env(env));
    std::set<std::string> command_lines;  // of every process below the service (ssh, rclone)
    {
      ChildWatch watch(service.pid());
      ASSERT_TRUE(wait_count(service, "Typ: summary", 2)) << service.out() << service.err();
      command_lines = watch.command_lines();
    }
    service.signal(SIGTERM);
    EXPECT_EQ(service.wait_exit(), 0) << service.err();

    const std::string out = service.out(), log = log_file();
    EXPECT_EQ(out.rfind(testing_support::module_dir_line() + "Job: " + name + "\n", 0), 0u)
        << out;
    EXPECT_NE(out.find("Typ: summary Daten: {'message_type': 'summary', 'files_new': 3, "
                       "'files_changed': 0,"),
              std::string::npos) << out;
    EXPECT_NE(out.find("Typ: summary Daten: {'message_type': 'summary', 'files_new': 0, "
                       "'files_changed': 0, 'files_unmodified': 3,"),
              std::string::npos) << out;
    EXPECT_GE(count(log, "INFO [root] Backupprozess beendet: {'message_type': 'summary', "), 2u)
        << log;
    EXPECT_EQ(error_lines(log), "") << log;

    auto delivered = test_mail::of_kind(mail->closed_sessions_since(mark, 2), "DATA");
    ASSERT_GE(delivered.size(), 2u) << service.err();
    // The reports of the two runs waited for. On a busy machine a third run may be under way
    // when the stop comes; its restic can end with its summary written and the interrupt's
    // status (130), which its report then rightly shows.
    for (std::size_t i = 0; i < 2; ++i) {
      const auto& m = delivered[i];
      EXPECT_EQ(m["subject"], "Backupreport " + name);
      EXPECT_NE(m["body"].get<std::string>().find("    Returncode: 0\n"), std::string::npos)
          << m["body"];
    }
    EXPECT_NE(delivered[0]["body"].get<std::string>().find("hinzugef\xc3\xbct: 3\n"),
              std::string::npos) << delivered[0]["body"];
    EXPECT_NE(delivered[1]["body"].get<std::string>().find(
                  "hinzugef\xc3\xbct: 0\n    Dateien ver\xc3\xa4ndert: 0\n"),
              std::string::npos) << delivered[1]["body"];

    auto check = restic({"-r", url, "check"}, restic_env(env));
    EXPECT_EQ(check.status, 0) << check.output;
    auto snapshots = restic({"-r", url, "snapshots", "--json"}, restic_env(env));
    EXPECT_GE(count(snapshots.output, "\"short_id\""), 2u) << snapshots.output;

    // restic was seen at work, with the password only in its environment.
    const ResticCalls calls = restic_calls();
    bool seen = false;
    for (const auto& line : calls.command_lines)
      seen = seen || line.rfind(RESTIC_PROGRAM + " backup -r " + url + " ", 0) == 0;
    EXPECT_TRUE(seen) << "no restic backup among the children";
    EXPECT_TRUE(calls.environment.count("RESTIC_PASSWORD=" + RESTIC_SECRET));
    command_lines.insert(calls.command_lines.begin(), calls.command_lines.end());
    std::string all_lines;
    for (const auto& line : command_lines) all_lines += line + "\n";
    expect_no_secret({{"standard output", out}, {"standard error", service.err()},
                      {"the log file", log}, {"child command lines", all_lines}});
    m_environment = calls.environment;
  }

  std::set<std::string> m_environment;  // restic's environment, as seen by the last run
};

TEST_F(Backends, Local) {
  back_up_twice(record("Lokal", (root() / "repo").string(), "LOCAL"), {});
}

TEST_F(Backends, S3OverHttpsWithTheKeysOnlyInResticsEnvironment) {
  S3Server server(root() / "s3");
  trust(server.ca_file());
  Json repo = record("S3 Ablage", server.url(), "S3");
  repo["AWS_ACCESS_KEY_ID"] = S3Server::ACCESS_KEY;
  repo["AWS_SECRET_ACCESS_KEY"] = AWS_SECRET;
  back_up_twice(repo, {});
  EXPECT_TRUE(m_environment.count("AWS_ACCESS_KEY_ID=" + S3Server::ACCESS_KEY));
  EXPECT_TRUE(m_environment.count("AWS_SECRET_ACCESS_KEY=" + AWS_SECRET));
}

// The machine's ~/.ssh stays untouched: an ssh wrapper first on the PATH brings the client
// configuration, as an administrator's ~/.ssh/config would.
TEST_F(Backends, SftpThroughTheSshClientConfiguration) {
  if (::geteuid() != 0) GTEST_SKIP() << "sshd's private /run needs a mount namespace (root)";
  SftpServer server(root() / "sftp");
  back_up_twice(record("SFTP Ablage", server.url(root() / "sftp-repo"), "SFTP"),
                {{"PATH", server.bin_dir().string() + ":" + std::getenv("PATH")}});
}

TEST_F(Backends, RestWithoutLogin) {
  RestServer server(root() / "rest");
  Json repo = record("REST Ablage", server.url(), "REST");
  repo["REST_USER"] = "";
  repo["REST_PASSWORD"] = "";
  back_up_twice(repo, {});
}

// RETENTION on a REST repository that another host backs up into as well: after the runs,
// this host keeps its last snapshot and the other host all of its own.
TEST_F(Backends, RestRetentionForgetsOnlyThisHostsOlderSnapshots) {
  RestServer server(root() / "rest");
  Json repo = record("REST Pflege", server.url(), "REST");
  repo["REST_USER"] = "";
  repo["REST_PASSWORD"] = "";
  repo["BACKUP_INTERVAL"] = 0.05;  // three seconds
  repo["RETENTION"] = {{"KEEP_LAST", 1}, {"INTERVAL_HOURS", 0.0001}};
  ASSERT_EQ(restic({"-r", server.url(), "init"}, restic_env()).status, 0);
  for (int i = 0; i < 2; ++i)
    ASSERT_EQ(restic({"-r", server.url(), "backup", "--host", "other", data().string()}, restic_env())
                  .status,
              0);
  use_real_restic();
  configure(Json::array({repo}));
  Service service(root(), service_env());
  // The first run keeps its snapshot, the second removes the first one.
  const std::string removed = "Repo REST Pflege: 1 Snapshots entfernt, 1 behalten (Regel: KEEP_LAST 1)";
  for (int i = 0; i < 1200 && log_file().find(removed) == std::string::npos; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  ASSERT_NE(log_file().find(removed), std::string::npos) << log_file();
  service.signal(SIGTERM);
  EXPECT_EQ(service.wait_exit(), 0) << service.err();

  auto listed = restic({"-r", server.url(), "snapshots", "--json"}, restic_env());
  ASSERT_EQ(listed.status, 0) << listed.output;
  std::map<std::string, int> by_host;
  for (const auto& snapshot : Json::parse(listed.output.substr(listed.output.find('['))))
    ++by_host[snapshot["hostname"].get<std::string>()];
  EXPECT_EQ(by_host["other"], 2);
  EXPECT_EQ(by_host.size(), 2u);
  for (const auto& [host, n] : by_host) {
    if (host == "other") continue;
    EXPECT_EQ(n, 1) << host;
  }
}

TEST_F(Backends, RcloneLocalRemote) {
  fs::path config = write_rclone_config(root() / "rclone", "ablage");
  back_up_twice(record("RCLONE Ablage", "rclone:ablage:" + (root() / "rclone-repo").string(), "RCLONE"),
                {{"RCLONE_CONFIG", config.string()}});
}

// REST_USER and REST_PASSWORD reach restic as RESTIC_REST_USERNAME and RESTIC_REST_PASSWORD,
// never on a command line. restic reads them from release 0.17 on; Debian 12's restic 0.14
// ignores them, so the server refuses it (401) and the run ends without a summary.
TEST_F(Backends, RestWithLoginGetsTheCredentialsThroughResticsEnvironment) {
  RestServer server(root() / "rest", RestServer::Login{"sicherung", REST_SECRET});
  Json repo = record("REST Login", server.url(), "REST");
  repo["REST_USER"] = "sicherung";
  repo["REST_PASSWORD"] = REST_SECRET;
  if (restic_release() >= std::pair{0, 17}) {
    back_up_twice(repo, {{"RESTIC_REST_USERNAME", "sicherung"}, {"RESTIC_REST_PASSWORD", REST_SECRET}});
    return;
  }
  std::string url = repo["REPO_URL"];
  std::string with_login = "rest:http://sicherung:" + REST_SECRET + "@" + url.substr(12);
  auto init = restic({"-r", with_login, "init"}, restic_env());
  ASSERT_EQ(init.status, 0) << init.output;
  use_real_restic();
  configure(Json::array({repo}));
  std::size_t mark = mail->events().size();
  Service service(root(), service_env());
  ASSERT_TRUE(service.wait_stderr("restic (REST Login): ")) << service.err();
  ASSERT_TRUE(service.wait_stderr("401")) << service.err();
  ASSERT_TRUE(service.wait_stderr("Repo REST Login: restic endete ohne Zusammenfassung (Status 1)"))
      << service.err();
  service.signal(SIGTERM);
  EXPECT_EQ(service.wait_exit(), 0);
  const ResticCalls calls = restic_calls();
  EXPECT_TRUE(calls.environment.count("RESTIC_REST_USERNAME=sicherung"));
  EXPECT_TRUE(calls.environment.count("RESTIC_REST_PASSWORD=" + REST_SECRET));
  EXPECT_EQ(mail->events().size(), mark) << "no summary, so no mail";
  std::string all_lines;
  for (const auto& line : calls.command_lines) all_lines += line + "\n";
  expect_no_secret({{"standard output", service.out()}, {"standard error", service.err()},
                    {"the log file", log_file()}, {"child command lines", all_lines}});
}

// Wrong S3 keys: restic's error is logged, nothing is mailed for that repository, and the
// other repository of the service backs up and reports as usual.
TEST_F(Backends, WrongS3KeysAreLoggedAndTheOtherRepositoryGoesOn) {
  S3Server server(root() / "s3");
  trust(server.ca_file());
  Json s3 = record("S3 falsch", server.url(), "S3");
  s3["AWS_ACCESS_KEY_ID"] = "FALSCHER-SCHLUESSEL";
  s3["AWS_SECRET_ACCESS_KEY"] = AWS_SECRET;
  Json local = record("Lokal", (root() / "repo").string(), "LOCAL");
  auto init = restic({"-r", local["REPO_URL"], "init"}, restic_env());
  ASSERT_EQ(init.status, 0) << init.output;
  use_real_restic();
  configure(Json::array({s3, local}));
  std::size_t mark = mail->events().size();
  Service service(root(), service_env());
  ASSERT_TRUE(service.wait_stderr("restic (S3 falsch): Fatal: unable to open config file")) << service.err();
  ASSERT_TRUE(service.wait_stderr("Repo S3 falsch: restic endete ohne Zusammenfassung (Status 1)"))
      << service.err();
  auto delivered = test_mail::of_kind(mail->closed_sessions_since(mark, 1), "DATA");
  ASSERT_EQ(delivered.size(), 1u);
  EXPECT_EQ(delivered[0]["subject"], "Backupreport Lokal");
  service.signal(SIGTERM);
  EXPECT_EQ(service.wait_exit(), 0);
  const std::string log = log_file();
  EXPECT_NE(log.find("ERROR [quillhold] restic (S3 falsch): "), std::string::npos) << log;
  EXPECT_NE(log.find("Access Key Id you provided does not exist"), std::string::npos) << log;
  EXPECT_EQ(log.find("Job Backup"), std::string::npos) << log;
  expect_no_secret({{"standard output", service.out()}, {"standard error", service.err()},
                    {"the log file", log}});
}

}  // namespace
}  // namespace backends
