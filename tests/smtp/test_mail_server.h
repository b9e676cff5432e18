// smtp/test_mail_server.h: a real SMTP server (aiosmtpd, implicit TLS, AUTH) on a loopback
// port for tests, with a certificate authority made for it by openssl, and the record of
// everything it saw.
#pragma once

#include "support/scoped_env.h"
#include "support/scratch_dir.h"

#include <nlohmann/json.hpp>

#include <filesystem>
#include <string>
#include <sys/types.h>
#include <vector>

namespace test_mail {

// The one login the server accepts.
inline const std::string USER = "backup@example.test";
inline const std::string PASSWORD = "s3cret-P\xc3\xa4sswort";

// Starts smtp_test_server.py in a scratch directory; the destructor stops it and removes
// the directory. Throws std::runtime_error when the server does not come up.
class Server {
 public:
  Server();
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  int port() const { return m_port; }                // SMTP over implicit TLS
  int silent_port() const { return m_silent_port; }  // TLS handshake, then silence
  std::string ca_file() const { return (m_dir / "ca.pem").string(); }
  std::string other_ca_file() const { return (m_dir / "other_ca.pem").string(); }

  // Every event recorded so far, in order.
  std::vector<nlohmann::json> events() const;
  // The events of the sessions that began after the first `mark` events, once each of
  // `sessions` such sessions has closed (waits up to 30 s for that).
  std::vector<nlohmann::json> closed_sessions_since(std::size_t mark, std::size_t sessions) const;

 private:
  test_support::ScratchDir m_dir{"quillhold-smtp-"};
  pid_t m_pid = -1;
  int m_port = 0;
  int m_silent_port = 0;
};

// The server of a whole test suite, trusted by this process while it runs: SSL_CERT_FILE names
// its CA alone, the way an administrator's own CA reaches the transport.
class TrustedServer : public Server {
 private:
  test_support::ScopedEnv m_trust{"SSL_CERT_FILE", ca_file()};
};

// The events named `event`, in order.
std::vector<nlohmann::json> of_kind(const std::vector<nlohmann::json>& events,
                                    const std::string& event);

// A loopback port on which nothing listens (just released by the system).
int unused_port();

}  // namespace test_mail
