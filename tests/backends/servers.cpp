// backends/servers.cpp: starting the repository servers and waiting until they listen.
#include "backends/servers.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <stdexcept>

namespace backends {
namespace fs = std::filesystem;

namespace {

// Overwrites an existing file. A file that cannot be opened throws here with its path, so the
// setup ends before a server is started on a configuration that is not there.
void write(const fs::path& file, const std::string& text) {
  std::ofstream out(file, std::ios::binary);
  out << text;
  if (!out) throw std::runtime_error("cannot write " + file.string());
}

// A program ended by a signal counts as failed too, because run() then reports a negative status.
void must(const Result& result, const std::string& what) {
  if (result.status != 0) throw std::runtime_error(what + " failed: " + result.output);
}

// The port in the first "127.0.0.1:PORT" of `log`.
int port_in(const std::string& log) {
  auto at = log.find("127.0.0.1:");
  if (at == std::string::npos) throw std::runtime_error("no port in: " + log);
  // The text searched for is 10 characters long, so the number starts at `at + 10`. std::stoi
  // stops at the first character that is not a digit: "43211/" gives 43211.
  return std::stoi(log.substr(at + 10));
}

std::string user_name() {
  std::string name = run({"id", "-un"}).output;
  // Cuts the newline that `id` prints, as the name goes into the middle of ssh_config. Without a
  // newline find() returns npos and the whole output is kept.
  return name.substr(0, name.find('\n'));
}

}  // namespace

void make_test_ca(const fs::path& dir) {
  must(run({"/bin/sh", QUILLHOLD_SOURCE_DIR "/tests/smtp/make_test_ca.sh", dir.string()}),
       "make_test_ca.sh");
}

int unused_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  // The port in `address` is still 0, which makes the kernel choose a free one at bind;
  // getsockname then writes the chosen port back into `address`.
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0)
    throw std::runtime_error("cannot find an unused loopback port");
  ::close(fd);
  return ntohs(address.sin_port);
}

S3Server::S3Server(const fs::path& dir) : m_dir(dir) {
  fs::create_directories(dir / "data");
  // Has to come before the server starts, whose command line names the key and certificate made
  // here.
  make_test_ca(dir / "ca");
  const fs::path s3rver = QUILLHOLD_S3RVER_DIR "/node_modules/s3rver/bin/s3rver.js";
  if (!fs::exists(s3rver)) throw std::runtime_error(s3rver.string() + " is missing (npm ci)");
  m_server = std::make_unique<Background>(
      std::vector<std::string>{"node", s3rver.string(), "-d", (dir / "data").string(), "-a",
                               "127.0.0.1", "-p", "0", "--key", (dir / "ca/server.key").string(),
                               "--cert", (dir / "ca/server.pem").string(),
                               "--configure-bucket", BUCKET},
      dir / "server.log");
  m_server->wait_log("listening on 127.0.0.1:");
  // The server is started with port 0, so the real port is known only from its log, and only once
  // the wait above has seen the line that holds it.
  m_port = port_in(m_server->log());
}

std::string S3Server::url() const {
  // Names localhost and not the numeric address, because the certificate is made for that name and
  // the client compares the two.
  return "s3:https://localhost:" + std::to_string(m_port) + "/" + BUCKET;
}

SftpServer::SftpServer(const fs::path& dir) : m_dir(dir) {
  fs::create_directories(dir / "bin");
  for (const char* key : {"host_key", "user_key"})
    must(run({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", (dir / key).string()}),
         "ssh-keygen");
  // Chosen before anything is written, since sshd_config, ssh_config and known_hosts must all
  // carry the same port.
  int port = unused_port();
  // The public key file serves directly as the list of authorized keys, being one line in that
  // format. StrictModes is off because sshd would otherwise judge the owner and modes of the
  // scratch directories.
  write(dir / "sshd_config",
        "Port " + std::to_string(port) + "\nListenAddress 127.0.0.1\n" +
            "HostKey " + (dir / "host_key").string() + "\n" +
            "PidFile " + (dir / "sshd.pid").string() + "\n" +
            "AuthorizedKeysFile " + (dir / "user_key.pub").string() + "\n" +
            "StrictModes no\nPasswordAuthentication no\nKbdInteractiveAuthentication no\n"
            "UsePAM no\nPermitRootLogin prohibit-password\nSubsystem sftp internal-sftp\n");
  // BatchMode makes a failed login an error instead of a password prompt that would hang the test;
  // IdentitiesOnly keeps the keys of a running ssh agent out.
  write(dir / "ssh_config",
        "Host " + HOST + "\n  HostName 127.0.0.1\n  Port " + std::to_string(port) + "\n" +
            "  User " + user_name() + "\n" +
            "  IdentityFile " + (dir / "user_key").string() + "\n  IdentitiesOnly yes\n" +
            "  UserKnownHostsFile " + (dir / "known_hosts").string() + "\n" +
            "  GlobalKnownHostsFile /dev/null\n  StrictHostKeyChecking yes\n  BatchMode yes\n");
  std::ifstream host_key(dir / "host_key.pub");
  std::string key((std::istreambuf_iterator<char>(host_key)), std::istreambuf_iterator<char>());
  // A host on a port other than 22 is looked up as "[address]:port". With StrictHostKeyChecking
  // on, the client refuses the server if this entry does not match.
  write(dir / "known_hosts", "[127.0.0.1]:" + std::to_string(port) + " " + key);
  // restic starts `ssh` by name; the wrapper gives it this configuration, so the machine's
  // ~/.ssh is neither read nor written.
  write(dir / "bin/ssh", "#!/bin/sh\nexec /usr/bin/ssh -F '" + (dir / "ssh_config").string() +
                             "' \"$@\"\n");
  // A newly written file has no execute permission, and without it the search along PATH would
  // pass over the wrapper.
  fs::permissions(dir / "bin/ssh", fs::perms::owner_all, fs::perm_options::add);
  // sshd insists on its privilege-separation directory /run/sshd: a private /run provides it.
  m_server = std::make_unique<Background>(
      std::vector<std::string>{"unshare", "--mount", "/bin/sh", "-c",
                               "mount -t tmpfs -o size=1m,mode=755 tmpfs /run && "
                               "mkdir -m 755 /run/sshd && exec /usr/sbin/sshd -D -e -f \"$1\"",
                               "sh", (dir / "sshd_config").string()},
      dir / "server.log");
  // `-D` and `-e` keep sshd in the foreground and send its messages to standard error, hence into
  // this log. Through the exec, sshd also takes over the shell's pid, so stopping the Background
  // reaches sshd itself.
  m_server->wait_log("Server listening on 127.0.0.1 port");
}

RestServer::RestServer(const fs::path& dir, std::optional<Login> login)
    : m_dir(dir), m_login(std::move(login)) {
  fs::create_directories(dir / "data");
  if (m_login) {
    auto hash = run({"openssl", "passwd", "-apr1", m_login->password});
    must(hash, "openssl passwd");
    // Written once; later calls of start() use the same file. The hash still ends in the newline
    // printed by openssl, which closes the entry.
    write(dir / "htpasswd", m_login->user + ":" + hash.output);
  }
  start();
}

void RestServer::start() {
  std::vector<std::string> argv = {
      "rclone", "serve", "restic", "--addr", "127.0.0.1:" + std::to_string(m_port),
      (m_dir / "data").string()};
  if (m_login) {
    argv.push_back("--htpasswd");
    argv.push_back((m_dir / "htpasswd").string());
  }
  // rclone's own configuration and cache stay in the scratch directory.
  Env env = {{"RCLONE_CONFIG", (m_dir / "rclone.conf").string()},
             {"XDG_CACHE_HOME", (m_dir / "cache").string()},
             {"XDG_CONFIG_HOME", (m_dir / "config").string()}};
  // The old server must be gone before the new one can bind the same port. After stop() this does
  // nothing.
  m_server.reset();
  // Background appends to its log, so a line left by the previous run would satisfy the wait below
  // before the new server listens.
  fs::remove(m_dir / "server.log");
  m_server = std::make_unique<Background>(argv, m_dir / "server.log", env);
  m_server->wait_log("Serving restic REST API on http://127.0.0.1:");
  // On the first start m_port is 0 and the system picks the port; storing it here makes each later
  // start ask for that port again, so url() stays valid across stop() and start().
  m_port = port_in(m_server->log());
}

std::string RestServer::url() const {
  return "rest:http://127.0.0.1:" + std::to_string(m_port) + "/";
}

fs::path write_rclone_config(const fs::path& dir, const std::string& name) {
  fs::create_directories(dir);
  write(dir / "rclone.conf", "[" + name + "]\ntype = local\n");
  return dir / "rclone.conf";
}

}  // namespace backends
