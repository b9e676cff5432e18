// The service under the faults an unattended agent meets in the field, with Debian's restic
// and real servers: restic killed in the middle of a backup, the repository server down, and
// the disk under the log file full. The service keeps running and loses no repository.
#include "backends/backend_fixture.h"
#include "backends/servers.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <thread>

namespace backends {
namespace {

namespace fs = std::filesystem;
using testing_support::Service;
using namespace std::chrono_literals;

// The pid of the service's running restic backup; -1 when none runs.
pid_t restic_backup(pid_t service) {
  for (pid_t pid : descendants(service)) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline");
    std::string line((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (line.rfind(std::string("./quillhold_linux_64\0backup\0", 28), 0) == 0) return pid;
  }
  return -1;
}

// CPU time of `pid` so far (user and system), in clock ticks.
long cpu_ticks(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::istringstream fields(stat.substr(stat.rfind(')') + 2));
  std::string field;
  long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i == 14) utime = std::stol(field);
    if (i == 15) stime = std::stol(field);
  }
  return utime + stime;
}

// Appends `block`-byte pieces to `file` until the disk refuses.
void fill(const fs::path& file, std::size_t block) {
  int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0) << file;
  std::string piece(block, '#');
  while (::write(fd, piece.data(), piece.size()) == static_cast<ssize_t>(piece.size())) {}
  EXPECT_EQ(errno, ENOSPC);
  ::close(fd);
}

class Faults : public BackendFixture {
 protected:
  // A LOCAL repository record "name" at root()/repo, initialised, backed up every 6 s.
  Json local_repo(const std::string& name) {
    Json repo = record(name, (root() / "repo").string(), "LOCAL");
    repo["BACKUP_INTERVAL"] = 0.1;
    auto init = restic({"-r", repo["REPO_URL"], "init"}, restic_env());
    EXPECT_EQ(init.status, 0) << init.output;
    return repo;
  }
  void expect_check_passes(const std::string& url, const Env& env = {}) {
    auto check = restic({"-r", url, "check"}, restic_env(env));
    EXPECT_EQ(check.status, 0) << check.output;
  }
};

// A command before the backup that runs past HOOK_TIMEOUT_MINUTES (its least, one minute) is
// ended with the process it left running, the run fails at its preparation, restic does not
// run, and the service runs on.
TEST_F(Faults, CommandBeforeTheBackupPastItsTimeOutIsEndedWithItsChildren) {
  Json repo = local_repo("Hängt");
  repo["BACKUP_INTERVAL"] = 60;
  const fs::path pid_file = root() / "child.pid";
  repo["RUN_BEFORE"] = Json::array(
      {Json::array({"/bin/sh", "-c", "sleep 600 & echo $! > '" + pid_file.string() + "'; "
                                     "echo wartet; wait"})});
  repo["HOOK_TIMEOUT_MINUTES"] = 1;
  use_real_restic();
  configure(Json::array({repo}));
  Service service(root(), service_env());
  ASSERT_TRUE(service.wait_stderr("INFO [quillhold] RUN_BEFORE (Hängt): wartet\n")) << service.err();
  ASSERT_TRUE(service.wait_stderr(
      "ERROR [quillhold] Repo Hängt: Vorbereitung fehlgeschlagen: RUN_BEFORE[0] (/bin/sh) lief "
      "länger als 1 Minuten und wurde samt den Prozessen, die er startete, beendet; letzte "
      "Zeilen: wartet\n", 150s))
      << service.err();
  EXPECT_TRUE(testing_support::wait_gone(std::stoi(testing_support::read_file(pid_file))));
  service.signal(SIGTERM);
  EXPECT_EQ(service.wait_exit(), 0);
  EXPECT_EQ(service.out().find("Typ: "), std::string::npos) << service.out();
  EXPECT_EQ(service.err().find("Backupprozess beendet"), std::string::npos);
}

TEST_F(Faults, KilledResticEndsTheRunWithAnErrorAndTheNextRunUnlocksAndSucceeds) {
  {
    // Enough incompressible data for restic to be busy for a while.
    std::ifstream random("/dev/urandom", std::ios::binary);
    std::ofstream big(data() / "gross.bin", std::ios::binary);
    std::string chunk(1 << 20, '\0');
    for (int i = 0; i < 48; ++i) {
      random.read(chunk.data(), static_cast<std::streamsize>(chunk.size()));
      big.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
    }
  }
  Json repo = local_repo("Abbruch");
  use_real_restic();
  configure(Json::array({repo}));
  std::size_t mark = mail->events().size();
  Service service(root(), service_env());

  pid_t restic_pid = -1;
  for (int i = 0; i < 1200 && restic_pid < 0; ++i) {
    restic_pid = restic_backup(service.pid());
    std::this_thread::sleep_for(25ms);
  }
  ASSERT_GT(restic_pid, 0) << service.err();
  // restic is reading and storing the data.
  ASSERT_TRUE(service.wait_stdout("'bytes_done': ")) << service.out();
  ASSERT_EQ(service.out().find("Typ: summary"), std::string::npos) << "restic was too quick";
  ::kill(restic_pid, SIGKILL);
  const fs::path locks = fs::path(repo["REPO_URL"].get<std::string>()) / "locks";
  EXPECT_FALSE(fs::is_empty(locks)) << "the killed restic leaves its lock";

  EXPECT_TRUE(service.wait_stderr("Repo Abbruch: restic endete ohne Zusammenfassung (Status -9)"))
      << service.err();
  // The next run removes the lock the killed restic left and backs up.
  ASSERT_TRUE(wait_count(service, "Typ: summary", 1)) << service.out() << service.err();
  auto delivered = test_mail::of_kind(mail->closed_sessions_since(mark, 1), "DATA");
  ASSERT_GE(delivered.size(), 1u);
  EXPECT_NE(delivered[0]["body"].get<std::string>().find("Returncode: 0\n"), std::string::npos);
  service.signal(SIGTERM);
  EXPECT_EQ(service.wait_exit(), 0);
  EXPECT_TRUE(fs::is_empty(locks));
  expect_check_passes(repo["REPO_URL"]);
}

TEST_F(Faults, RepositoryServerDownIsLoggedAndLaterRunsSucceedOnceItIsBack) {
  RestServer server(root() / "rest");
  Json repo = record("REST weg", server.url(), "REST");
  repo["REST_USER"] = "";
  repo["REST_PASSWORD"] = "";
  repo["BACKUP_INTERVAL"] = 0.1;
  auto init = restic({"-r", server.url(), "init"}, restic_env());
  ASSERT_EQ(init.status, 0) << init.output;
  server.stop();
  use_real_restic();
  configure(Json::array({repo}));
  std::size_t mark = mail->events().size();
  Service service(root(), service_env());

  ASSERT_TRUE(service.wait_stderr("restic (REST weg): Fatal: unable to open config file")) << service.err();
  EXPECT_TRUE(service.wait_stderr("connection refused")) << service.err();
  EXPECT_TRUE(service.wait_stderr("Repo REST weg: restic endete ohne Zusammenfassung (Status 1)"))
      << service.err();
  EXPECT_EQ(mail->events().size(), mark) << "no summary, so no report";
  server.start();
  ASSERT_TRUE(wait_count(service, "Typ: summary", 1)) << service.out() << service.err();
  auto delivered = test_mail::of_kind(mail->closed_sessions_since(mark, 1), "DATA");
  ASSERT_GE(delivered.size(), 1u);
  EXPECT_EQ(delivered[0]["subject"], "Backupreport REST weg");
  service.signal(SIGTERM);
  EXPECT_EQ(service.wait_exit(), 0);
  const std::string log = log_file();
  EXPECT_NE(log.find("ERROR [quillhold] restic (REST weg): Fatal: unable to open config file"),
            std::string::npos) << log;
  EXPECT_NE(log.find("INFO [root] Backupprozess beendet: "), std::string::npos) << log;
  expect_check_passes(server.url());
}

// The log's disk (a small tmpfs in a private mount namespace, holding the configuration,
// the working directory and ../backup.log) fills up: the service goes on backing up and
// mailing without spinning, and the log goes on once there is room again.
TEST_F(Faults, FullLogDiskStopsNeitherBackupsNorMailAndLoggingResumes) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounting a tmpfs needs root";
  fs::path disk = root() / "disk";
  fs::create_directories(disk);
  Json repo = local_repo("Volle Platte");
  configure(Json::array({repo}), "DEBUG");
  const std::string script =
      "set -e; disk=$1; config=$2; shift 2\n"
      "mount -t tmpfs -o size=256k tmpfs \"$disk\"\n"
      "mkdir \"$disk/work\"\n"
      "cp \"$config\" \"$disk/config.json\"\n"
      "ln -s /usr/bin/restic \"$disk/work/quillhold_linux_64\"\n"
      "cd \"$disk/work\"\n"
      "exec \"$@\"\n";
  std::size_t mark = mail->events().size();
  Service service(root(), service_env(), {},
                  {"/usr/bin/unshare", "--mount", "/bin/sh", "-c", script, "sh", disk.string(),
                   (root() / "config.json").string()});
  // The service's view of its disk.
  const fs::path seen = fs::path("/proc/" + std::to_string(service.pid()) + "/root") /
                        disk.relative_path();
  ASSERT_TRUE(wait_count(service, "Typ: summary", 1)) << service.err();
  mail->closed_sessions_since(mark, 1);
  ASSERT_NE(testing_support::read_file(seen / "backup.log").find("Backupprozess beendet"),
            std::string::npos);

  fill(seen / "filler", 4096);
  // The page the log ends in may still have room: take that as well.
  fill(seen / "backup.log", 1);
  const std::size_t logged_when_full =
      count(testing_support::read_file(seen / "backup.log"), "Backupprozess beendet");
  mark = mail->events().size();
  long ticks_before = cpu_ticks(service.pid());
  auto started = std::chrono::steady_clock::now();
  ASSERT_TRUE(wait_count(service, "Typ: summary", 3)) << service.err();
  auto delivered = test_mail::of_kind(mail->closed_sessions_since(mark, 2), "DATA");
  EXPECT_EQ(delivered.size(), 2u) << "reports go on while the log's disk is full";
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  double cpu = static_cast<double>(cpu_ticks(service.pid()) - ticks_before) /
               static_cast<double>(::sysconf(_SC_CLK_TCK));
  EXPECT_LT(cpu, 0.2 * seconds) << "CPU " << cpu << " s in " << seconds << " s";

  fs::remove(seen / "filler");
  ASSERT_TRUE(wait_count(service, "Typ: summary", 5)) << service.err();
  std::this_thread::sleep_for(1s);
  std::string log = testing_support::read_file(seen / "backup.log");
  EXPECT_GE(count(log, "Backupprozess beendet"), logged_when_full + 2) << log;
  EXPECT_TRUE(testing_support::process_alive(service.pid()));
  // Every record still reached standard error, and the failure was said there once.
  const std::string err = service.err();
  EXPECT_GE(count(err, "Backupprozess beendet"), 5u) << err;
  EXPECT_EQ(count(err, "ERROR [quillhold] Ein Log-Eintrag konnte nicht in die Logdatei "
                       "geschrieben werden: "), 1u) << err;
  EXPECT_NE(err.find("No space left on device"), std::string::npos) << err;
  service.signal(SIGTERM);
  EXPECT_EQ(service.wait_exit(), 0) << service.err();
  expect_check_passes(repo["REPO_URL"]);
}

}  // namespace
}  // namespace backends
