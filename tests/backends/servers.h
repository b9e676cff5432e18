// backends/servers.h: real repository servers on loopback for the backend tests, each in a
// scratch directory of its own: an S3-compatible server over HTTPS (s3rver from npm), an
// SSH server with SFTP (Debian's sshd), and restic's REST protocol (rclone serve restic).
// Each destructor stops its server. None touches anything outside its directory.
#pragma once

#include "backends/background.h"

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace backends {

// Makes a test certificate authority and a certificate for "localhost" in `dir` (ca.pem,
// server.pem, server.key).
void make_test_ca(const std::filesystem::path& dir);

// s3rver over HTTPS with one bucket. It accepts only the access key id ACCESS_KEY and does
// not check secret keys.
class S3Server {
 public:
  static inline const std::string ACCESS_KEY = "S3RVER";
  static inline const std::string BUCKET = "quillhold";
  explicit S3Server(const std::filesystem::path& dir);
  std::string url() const;  // restic's repository location of the bucket
  std::string ca_file() const { return (m_dir / "ca" / "ca.pem").string(); }

 private:
  std::filesystem::path m_dir;
  std::unique_ptr<Background> m_server;
  int m_port = 0;
};

// sshd on a loopback port, in a private mount namespace (it needs /run/sshd), with a host
// key and a user key made here. The client side is an `ssh` wrapper in bin_dir() that adds
// `-F` with this server's client configuration: put bin_dir() first on PATH.
class SftpServer {
 public:
  static inline const std::string HOST = "quillhold-sftp-test";
  explicit SftpServer(const std::filesystem::path& dir);
  std::string url(const std::filesystem::path& path) const { return "sftp:" + HOST + ":" + path.string(); }
  std::filesystem::path bin_dir() const { return m_dir / "bin"; }
  void stop() { m_server.reset(); }

 private:
  std::filesystem::path m_dir;
  std::unique_ptr<Background> m_server;
};

// rclone serving restic's REST protocol from a folder; with `login`, only that user with
// that password (an htpasswd file) is let in.
class RestServer {
 public:
  struct Login {
    std::string user, password;
  };
  RestServer(const std::filesystem::path& dir, std::optional<Login> login = std::nullopt);
  std::string url() const;
  void stop() { m_server.reset(); }
  // Starts the server again on the same port.
  void start();

 private:
  std::filesystem::path m_dir;
  std::optional<Login> m_login;
  std::unique_ptr<Background> m_server;
  int m_port = 0;
};

// A rclone configuration file in `dir` with one remote NAME of type local; the file to put
// into RCLONE_CONFIG.
std::filesystem::path write_rclone_config(const std::filesystem::path& dir, const std::string& name);

// A loopback port on which nothing listens (just released by the system).
int unused_port();

}  // namespace backends
