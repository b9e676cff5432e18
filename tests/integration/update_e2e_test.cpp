// tests/integration/update_e2e_test.cpp: the packaged service's update check end to end:
// a repository kept with the release tool, served by nginx over HTTPS with a test CA, and
// the service in /opt (a private mount namespace with a scratch directory over /opt).
#include "service_harness.h"

#include "release_repository.h"
#include "tuf/hashing.h"
#include "tuf/signer.h"
#include "update/rollout.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using namespace testing_support;
using ::testing::HasSubstr;
using ::testing::Not;
using Json = nlohmann::ordered_json;

// Runs the installed service against an update repository made for each test and judges what it
// prints, logs, downloads and installs. SetUp builds a CA, a signed repository and a scratch
// install tree that holds the repository's first root; a test then changes the repository or the
// server, calls run_service and checks output, exit status and the files left behind. The server
// reads the repository directory by path, so releases published or spoiled after it started are
// served without a restart. The update cache outlives a single run, so a test that wants a fresh
// client must delete it.
const fs::path PACKAGED_MAIN = fs::path(QUILLHOLD_BINARY_DIR) / "tests" / "integration" /
                               "packaged-6.0" / "main";
const fs::path TOOL = fs::path(QUILLHOLD_BINARY_DIR) / "deploy" / "quillhold-release";

// Any non-zero wait status throws, be it a failing exit code or a signal, so a broken preparation
// step ends the test before the service's behaviour is judged.
void run(const std::string& command) {
  if (std::system(command.c_str()) != 0) throw std::runtime_error("failed: " + command);
}

// Binding to port 0 lets the kernel pick an unused port, which getsockname then reads back. The
// socket is closed again so that nginx can bind the port itself.
int free_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(fd);
  return ntohs(address.sin_port);
}

// Only a TCP connection is tried, without a TLS handshake: true means that something listens on
// the port, not that the certificate works.
bool accepts(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return ok;
}

// nginx serving `repo` under the Linux addresses, on 127.0.0.1 with the test CA's
// certificate for "localhost". Stopped with the object.
class Nginx {
 public:
  // The port is chosen before the body runs because the configuration text contains it. The
  // constructor returns only once the port accepts connections, so a service started afterwards
  // finds the server.
  Nginx(const fs::path& dir, const fs::path& repo, const fs::path& ca) : m_port(free_port()) {
    fs::create_directories(dir / "tmp");
    const std::string d = dir.string();
    // Without daemon and master process nginx stays the one process that fork returned, so m_pid
    // is the right one to signal and to wait for. Log, pid and temporary paths all point into the
    // scratch directory.
    write_file(dir / "nginx.conf", R"(daemon off;
master_process off;
pid )" + d + R"(/nginx.pid;
error_log )" + d + R"(/error.log;
events { worker_connections 64; }
http {
  access_log )" + d + R"(/access.log;
  client_body_temp_path )" + d + R"(/tmp/body;
  proxy_temp_path )" + d + R"(/tmp/proxy;
  fastcgi_temp_path )" + d + R"(/tmp/fastcgi;
  uwsgi_temp_path )" + d + R"(/tmp/uwsgi;
  scgi_temp_path )" + d + R"(/tmp/scgi;
  default_type application/octet-stream;
  server {
    listen 127.0.0.1:)" + std::to_string(m_port) + R"( ssl;
    server_name localhost;
    ssl_certificate )" + (ca / "server.pem").string() + R"(;
    ssl_certificate_key )" + (ca / "server.key").string() + R"(;
    location /quillhold/linux/metadata/ { alias )" + (repo / "metadata").string() + R"(/; }
    location /quillhold/linux/targets/ { alias )" + (repo / "targets").string() + R"(/; }
  }
}
)");
    // If execl fails, the child leaves through _exit, which skips the destructors and exit
    // handlers it inherited as a copy of the test process.
    m_pid = ::fork();
    if (m_pid == 0) {
      ::execl("/usr/sbin/nginx", "nginx", "-e", (d + "/error.log").c_str(), "-p", d.c_str(), "-c",
              (d + "/nginx.conf").c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    // Up to 100 tries 50 ms apart give nginx about 5 seconds to open its port.
    for (int i = 0; i < 100 && !accepts(m_port); ++i) ::usleep(50000);
    if (!accepts(m_port)) throw std::runtime_error("nginx did not start: " + read_file(dir / "error.log"));
  }
  ~Nginx() { stop(); }
  // Can be called more than once: a test may stop the server early and the destructor then finds
  // -1 and does nothing. The guard matters, since kill with -1 would signal every process the user
  // may reach.
  void stop() {
    if (m_pid <= 0) return;
    ::kill(m_pid, SIGTERM);
    ::waitpid(m_pid, nullptr, 0);
    m_pid = -1;
  }
  std::string host() const { return "localhost:" + std::to_string(m_port); }

 private:
  int m_port;
  pid_t m_pid = -1;
};

// The published 6.1: a script that names its version, as a sound new version does when the
// running one asks for its self-test before installing it.
const std::string MAIN_61 = "#!/bin/sh\necho 'Quillhold 6.1'\n";

// One service run: a scratch /opt holding the packaged 6.0 install tree, the update
// repository behind nginx, and the service's configuration (one invalid repository, so
// that its ERROR line marks the end of the start-up check).
class UpdateEndToEnd : public ::testing::Test {
 public:
  // The order counts: the CA must exist before nginx loads its certificate, and the repository
  // must be initialised before its first root can be copied into the install tree.
  void SetUp() override {
    root = scratch.path();
    repo = root / "repo";
    opt = root / "opt";
    run("sh " + source_path("tests/smtp/make_test_ca.sh").string() + " " + (root / "ca").string());
    tool("init --expires timestamp=2");
    fs::create_directories(opt / "Quillhold");
    fs::copy_file(PACKAGED_MAIN, opt / "Quillhold" / "main");
    // This root is the client's starting point of trust: the keys for all other metadata are
    // reached from it, so it must come from this very repository.
    fs::copy_file(repo / "metadata" / "1.root.json", opt / "Quillhold" / "root.json");
    nginx = std::make_unique<Nginx>(root / "nginx", repo, root / "ca");
    write_config(R"({"LOG_LEVEL": null, "REPOSITORIES": [{"REPO_NAME": "kaputt"}]})");
  }

  void tool(const std::string& args) {
    run(TOOL.string() + " --repo " + repo.string() + " " + args + " > /dev/null");
  }
  void write_config(const std::string& text) { write_file(root / "config.json", text); }
  void publish_61(const std::string& changes = "--change 'Neue Sicherung' --change 'Weniger Speicher'") {
    const fs::path tree = root / "tree61";
    fs::create_directories(tree);
    write_file(tree / "main", MAIN_61);
    fs::permissions(tree / "main", fs::perms::owner_all);
    write_file(tree / "root.json", read_file(repo / "metadata" / "root.json"));
    tool("add " + tree.string() + " --version 6.1 " + changes);
  }

  // Runs the packaged service until its start-up check has been logged, then ends it.
  struct Result {
    std::string out, err;
    int status;
  };
  // Waits for `until` in the log, then sends SIGTERM. Whether the text came is not reported, so
  // callers check err themselves. An empty host stands for the running nginx, whose port is known
  // only at run time.
  Result run_service(const std::string& host = "",
                     const std::string& until = "hat ungültige Konfiguration",
                     const std::string& ca_file = "ca.pem") {
    std::map<std::string, std::string> env = {
        {"SSL_CERT_FILE", (root / "ca" / ca_file).string()},
        {"QUILLHOLD_UPDATE_HOST", host.empty() ? nginx->host() : host}};
    // After the script, sh takes the scratch opt path as $0 and the service's command line as
    // "$@". The bind mount exists only in the new mount namespace, so the machine's own /opt is
    // untouched. Through exec the service replaces the shell, so the signal and the exit status
    // are the service's own.
    Service service(root, env, {},
                    {"/usr/bin/unshare", "--mount", "--", "/bin/sh", "-c",
                     "mount --bind \"$0\" /opt && exec \"$@\"", opt.string()},
                    "/opt/Quillhold/main");
    service.wait_stderr(until, 90s);
    service.signal(SIGTERM);
    int status = service.wait_exit(30s);
    return {service.out(), service.err(), status};
  }

  // The path as the test sees it, outside the namespace; the service knows the same directory as
  // /opt/Quillhold/update_cache/targets.
  fs::path targets_dir() const { return opt / "Quillhold" / "update_cache" / "targets"; }

  // Declared first and so destroyed last: nginx is stopped before the directory it serves from
  // goes away.
  ScratchDir scratch;
  fs::path root, repo, opt;
  std::unique_ptr<Nginx> nginx;
};

// What the Linux installer logs when the check hands it 6.1; the service then ends with 0.
const std::string INSTALLER_LINES =
    "Kwargs not used: {'log_file_name': 'install.log'}\n"
    "Moving content of /opt/Quillhold/update_cache/targets/Quillhold-6.1 to /opt/Quillhold.\n"
    "Starting update script: /opt/Quillhold/update_and_restart.sh\n";

// The installer's lines of a run's log, without their time, level and logger.
std::string installer_lines(const std::string& err) {
  std::string lines;
  // Looks behind every "] ", so the number of bracketed fields before the message does not matter.
  // The length end - at - 1 keeps the newline: with at = 10 and end = 20 it takes the 9 characters
  // from 12 to 20.
  for (std::size_t at = 0; (at = err.find("] ", at)) != std::string::npos; at += 2)
    if (auto end = err.find('\n', at); end != std::string::npos)
      if (std::string line = err.substr(at + 2, end - at - 1);
          line.starts_with("Kwargs") || line.starts_with("Moving") || line.starts_with("Starting"))
        lines += line;
  return lines;
}

// The published program of `version`: a script that names its version, as a sound new
// version does in its self-test before it is installed.
std::string main_of(const std::string& version) {
  return "#!/bin/sh\necho 'Quillhold " + version + "'\n";
}

// The installer's script ran: it waited for the service, copied the new version (`main`, by
// default 6.1's) and ran it, then removed itself.
void expect_script_ran(const fs::path& install_dir, const std::string& main = MAIN_61) {
  for (int i = 0; i < 300 && fs::exists(install_dir / "update_and_restart.sh"); ++i)
    std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(fs::exists(install_dir / "update_and_restart.sh"));
  EXPECT_EQ(read_file(install_dir / "main"), main);
}

TEST_F(UpdateEndToEnd, NoNewerVersionPrintsAndDownloadsNothing) {
  Result first = run_service();
  EXPECT_EQ(first.out, "/opt/Quillhold/app\n");
  EXPECT_THAT(first.err, HasSubstr("Trusted root metadata copied to cache."));
  EXPECT_THAT(first.err, Not(HasSubstr("Update fehlgeschlagen")));
  EXPECT_TRUE(fs::is_regular_file(opt / "Quillhold/update_cache/metadata/root.json"));
  // is_empty throws for a missing directory, so this also demands that the service created it.
  EXPECT_TRUE(fs::is_empty(targets_dir()));
  // The second start finds the root in the cache: no second INFO line.
  Result second = run_service();
  EXPECT_THAT(second.err, Not(HasSubstr("Trusted root metadata copied to cache.")));
  EXPECT_THAT(second.err, Not(HasSubstr("Update fehlgeschlagen")));
}

TEST_F(UpdateEndToEnd, NewerVersionPrintsChangesProgressAndReachesTheInstaller) {
  publish_61();
  Result r = run_service();
  const std::string head =
      "/opt/Quillhold/app\nchanges in this update:\n\t- Neue Sicherung\n\t- Weniger Speicher\n";
  EXPECT_EQ(r.out.substr(0, head.size()), head);
  // Then, perhaps, "6.1" from the script's 6.1, which inherited the service's output.
  EXPECT_THAT(r.out, HasSubstr("100.0%\n"));
  // Progress begins right after the list of changes, and with a carriage return, which lets each
  // figure overwrite the one before.
  EXPECT_THAT(r.out.substr(head.size()), ::testing::StartsWith("\r"));
  EXPECT_EQ(installer_lines(r.err), INSTALLER_LINES);
  EXPECT_EQ(r.status, 0);
  EXPECT_THAT(r.err, Not(HasSubstr("hat ungültige Konfiguration")));  // ended in the check
  EXPECT_TRUE(fs::is_regular_file(targets_dir() / "Quillhold-6.1" / "root.json"));
  EXPECT_TRUE(fs::is_regular_file(targets_dir() / "Quillhold-6.1.tar.gz"));
  expect_script_ran(opt / "Quillhold");
}

TEST_F(UpdateEndToEnd, ClientsFollowARootKeyRotation) {
  tool("rotate root");
  tool("rotate timestamp");
  publish_61();
  Result r = run_service();
  EXPECT_EQ(installer_lines(r.err), INSTALLER_LINES);
  // Initialising made version 1 and each rotation a new root, the timestamp's too because the root
  // lists that role's keys: 1, 2, 3. The installed root is still version 1, so the client had to
  // follow the chain.
  EXPECT_THAT(read_file(opt / "Quillhold/update_cache/metadata/root.json"),
              HasSubstr("\"version\": 3"));
  expect_script_ran(opt / "Quillhold");
}

TEST_F(UpdateEndToEnd, BadReleasesNeverReachTheInstaller) {
  struct Case {
    std::string name;
    std::function<void(UpdateEndToEnd&)> spoil;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"tampered archive",
       [](UpdateEndToEnd& t) {
         // Matching the end of the name also finds copies stored under a prefixed name. One extra
         // byte changes both length and hash.
         t.publish_61();
         for (const auto& entry : fs::directory_iterator(t.repo / "targets"))
           if (entry.path().filename().string().ends_with("Quillhold-6.1.tar.gz"))
             write_file(entry.path(), read_file(entry.path()) + "x");
       },
       "Quillhold-6.1.tar.gz"},
      {"tampered metadata",
       [](UpdateEndToEnd& t) {
         t.publish_61();
         for (const char* file : {"2.targets.json", "targets.json"}) {
           std::string text = read_file(t.repo / "metadata" / file);
           // "Neue" and "Alte" both have 4 letters, so the file keeps its length and only its
           // content no longer fits the signature.
           text.replace(text.find("Neue Sicherung"), 4, "Alte");
           write_file(t.repo / "metadata" / file, text);
         }
       },
       "targets.json"},
      {"expired timestamp",
       [](UpdateEndToEnd& t) {
         t.publish_61();
         // Signing again with the repository's own timestamp key keeps the signature valid, which
         // leaves the past expiry date as the reason for the refusal.
         auto key = tuf::SigningKey::from_private_pem(
             tuf::KeyType::ED25519, read_file(t.repo / "keys" / "timestamp-1.pem"));
         Json doc = Json::parse(read_file(t.repo / "metadata" / "timestamp.json"));
         Json signed_part = doc["signed"];
         signed_part["expires"] = "2020-01-01T00:00:00Z";
         write_file(t.repo / "metadata" / "timestamp.json",
                    tuf::sign_metadata(signed_part, {&key}).dump(1));
       },
       "expired"},
      {"path-escaping entry",
       [](UpdateEndToEnd& t) {
         const fs::path tree = t.root / "evil";
         fs::create_directories(tree);
         write_file(tree / "main", "x");
         // tarfile stores the member name as given, so the archive really holds "../main", a path
         // that leads out of the directory it is unpacked in.
         run("python3 -c \"import sys, tarfile; t = tarfile.open(sys.argv[1], 'w:gz'); "
             "t.add(sys.argv[2], arcname='../main'); t.close()\" " +
             (t.root / "evil.tar.gz").string() + " " + (tree / "main").string());
         release::Repository(t.repo).add_archive(t.root / "evil.tar.gz", "Quillhold-6.1.tar.gz",
                                                 {"Böse"});
       },
       "refused"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case starts from a new repository with new keys. A cached or installed root of the
    // previous case would not accept them, and the update would fail for the wrong reason.
    fs::remove_all(opt / "Quillhold" / "update_cache");
    fs::remove_all(repo);
    tool("init --expires timestamp=2");
    fs::copy_file(repo / "metadata" / "1.root.json", opt / "Quillhold" / "root.json",
                  fs::copy_options::overwrite_existing);
    c.spoil(*this);
    Result r = run_service();
    EXPECT_THAT(r.err, HasSubstr("Update fehlgeschlagen"));
    EXPECT_THAT(r.err, HasSubstr(c.error));
    EXPECT_THAT(r.err, Not(HasSubstr("Starting update script")));
    EXPECT_FALSE(fs::exists(targets_dir() / "Quillhold-6.1"));
    // Where "../main" would land if the archive were unpacked in the targets directory.
    EXPECT_FALSE(fs::exists(opt / "Quillhold" / "update_cache" / "main"));
    EXPECT_THAT(r.err, HasSubstr("Repo kaputt hat ungültige Konfiguration."));  // start-up went on
  }
}

TEST_F(UpdateEndToEnd, ACertificateFromAnotherAuthorityIsRefused) {
  publish_61();
  // The service is given a different CA than the one that issued nginx's certificate, so the
  // connection fails before any metadata is read. Since 6.1 is on offer, the missing list of
  // changes in the output shows this.
  Result r = run_service("", "hat ungültige Konfiguration", "other_ca.pem");
  EXPECT_THAT(r.err, HasSubstr("Update fehlgeschlagen"));
  EXPECT_THAT(r.err, HasSubstr("certificate"));
  EXPECT_THAT(r.err, Not(HasSubstr("Installer linux_install aufgerufen")));
  EXPECT_EQ(r.out, "/opt/Quillhold/app\n");
}

TEST_F(UpdateEndToEnd, ServerDownAtStartUpAndAMissingRepositoryList) {
  nginx->stop();
  Result down = run_service();
  EXPECT_THAT(down.err, HasSubstr("Update fehlgeschlagen"));
  // A failed check must not stop the start-up: the configuration is still examined afterwards.
  EXPECT_LT(down.err.find("Update fehlgeschlagen"), down.err.find("hat ungültige Konfiguration"));

  // Without REPOSITORIES start-up ends only after the start-up check has logged its result.
  write_config(R"({"LOG_LEVEL": null})");
  Result no_list = run_service("", "REPOSITORIES");
  EXPECT_NE(no_list.status, 0);
  ASSERT_THAT(no_list.err, HasSubstr("Update fehlgeschlagen"));
  EXPECT_LT(no_list.err.find("Update fehlgeschlagen"), no_list.err.find("REPOSITORIES fehlt"));
}

// Staged rollouts and channels: several installations of 6.0, each in an /opt of its own,
// against one repository.
class FleetEndToEnd : public UpdateEndToEnd {
 public:
  // Makes `name` the installation that run_service() starts: at first 6.0 in an /opt of its
  // own, with `id` as its installation id when one is given; later, as its runs left it.
  void machine(const std::string& name, const std::string& id = "") {
    opt = root / ("opt-" + name);
    if (fs::exists(opt)) return;
    fs::create_directories(opt / "Quillhold");
    fs::copy_file(PACKAGED_MAIN, opt / "Quillhold" / "main");
    fs::copy_file(repo / "metadata" / "1.root.json", opt / "Quillhold" / "root.json");
    if (id.empty()) return;
    fs::create_directories(opt / "Quillhold" / "update_cache");
    write_file(id_file(), id + "\n");
  }
  fs::path id_file() const { return opt / "Quillhold" / "update_cache" / "installation_id"; }

  void publish(const std::string& version, const std::string& options) {
    const fs::path tree = root / ("tree-" + version);
    fs::create_directories(tree);
    write_file(tree / "main", main_of(version));
    fs::permissions(tree / "main", fs::perms::owner_all);
    write_file(tree / "root.json", read_file(repo / "metadata" / "root.json"));
    tool("add " + tree.string() + " --version " + version + " --change Neu " + options);
  }

  // The first id, of some made from `seed`, that `wanted` accepts.
  static std::string id_where(const std::string& seed,
                              const std::function<bool(const std::string&)>& wanted) {
    for (int i = 0;; ++i)
      if (std::string id = tuf::hash_hex("sha256", seed + std::to_string(i)).substr(0, 32);
          wanted(id))
        return id;
  }

  // Runs the current installation once; true when it handed `version` to the installer
  // (and the script then put it in place).
  bool takes(const std::string& version, std::string* log = nullptr) {
    Result r = run_service();
    if (log) *log = r.err;
    const bool taken = r.err.find("Starting update script") != std::string::npos;
    if (taken) {
      EXPECT_THAT(r.err, HasSubstr("/opt/Quillhold/update_cache/targets/Quillhold-" + version +
                                   " to /opt/Quillhold."));
      expect_script_ran(opt / "Quillhold", main_of(version));
    } else {
      EXPECT_THAT(r.err, HasSubstr("Repo kaputt hat ungültige Konfiguration."));
      EXPECT_THAT(r.err, Not(HasSubstr("Update fehlgeschlagen")));
    }
    return taken;
  }
};

TEST_F(FleetEndToEnd, AStagedRolloutReachesItsShareAndWideningOnlyAddsInstallations) {
  write_config(R"({"LOG_LEVEL": "DEBUG", "REPOSITORIES": [{"REPO_NAME": "kaputt"}]})");
  auto in = [](int percent) {
    return [percent](const std::string& id) { return update::rollout_admits(id, "6.1", percent); };
  };
  const std::string early = id_where("early", in(10));
  const std::string later =
      id_where("later", [&](const std::string& id) { return in(50)(id) && !in(10)(id); });
  const std::string last = id_where("last", [&](const std::string& id) { return !in(50)(id); });
  std::string log;

  publish("6.1", "--rollout 0");
  machine("early", early);
  EXPECT_FALSE(takes("6.1", &log));
  EXPECT_THAT(log, HasSubstr("Quillhold-6.1.tar.gz is rolled out to 0% of installations, not "
                             "yet to this one"));

  tool("rollout 6.1 10");
  machine("later", later);
  EXPECT_FALSE(takes("6.1", &log));
  EXPECT_THAT(log, HasSubstr("rolled out to 10% of installations, not yet to this one"));
  machine("early", early);
  EXPECT_TRUE(takes("6.1"));
  // An installation without an id draws one, keeps it, and is decided by it.
  machine("fresh");
  const bool fresh_taken = takes("6.1");
  const std::string drawn = read_file(id_file());
  ASSERT_THAT(drawn, ::testing::MatchesRegex("[0-9a-f]{32}\n"));
  EXPECT_EQ(fresh_taken, in(10)(drawn.substr(0, 32)));

  tool("rollout 6.1 50");
  machine("later", later);
  EXPECT_TRUE(takes("6.1"));
  machine("last", last);
  EXPECT_FALSE(takes("6.1"));
  EXPECT_EQ(read_file(id_file()), last + "\n");

  tool("rollout 6.1 100");
  machine("last", last);
  EXPECT_TRUE(takes("6.1"));
}

TEST_F(FleetEndToEnd, OnlyAnInstallationOnTheRcChannelTakesAReleaseCandidate) {
  publish("6.1rc1", "");
  struct Case {
    std::string name;
    std::string updates;  // the UPDATES member of the configuration, if any
    bool taken;
    std::string log;
  };
  const std::vector<Case> cases = {
      {"rc channel", R"("UPDATES": {"CHANNEL": "rc"},)", true,
       "Update-Prüfungen nehmen auch Vorabversionen des Kanals rc."},
      {"beta channel", R"("UPDATES": {"CHANNEL": "b", "ENABLED": true},)", true, ""},
      {"releases only", "", false, ""},
      {"null channel", R"("UPDATES": {"CHANNEL": null},)", false, ""},
      {"unknown channel", R"("UPDATES": {"CHANNEL": "RC"},)", false,
       "UPDATES.CHANNEL ist \"RC\""},
      {"not an object", R"("UPDATES": "rc",)", false, "UPDATES ist kein Objekt"},
      {"switched off", R"("UPDATES": {"CHANNEL": "rc", "ENABLED": false},)", false,
       "Update-Prüfungen sind abgeschaltet (UPDATES.ENABLED ist false)."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    machine(c.name);
    write_config(R"({"LOG_LEVEL": "DEBUG", )" + c.updates +
                 R"( "REPOSITORIES": [{"REPO_NAME": "kaputt"}]})");
    std::string log;
    EXPECT_EQ(takes("6.1rc1", &log), c.taken);
    EXPECT_THAT(log, HasSubstr(c.log));
    // A release offered to all needs no id: none is drawn.
    EXPECT_FALSE(fs::exists(id_file()));
    if (c.name == "switched off") {
      // No check at all: nothing reaches the cache.
      EXPECT_THAT(log, Not(HasSubstr("Trusted root metadata copied to cache.")));
      EXPECT_FALSE(fs::exists(opt / "Quillhold" / "update_cache"));
    } else {
      EXPECT_THAT(log, HasSubstr("Trusted root metadata copied to cache."));
    }
  }
}

}  // namespace
