// tests/tuf/client_tls_test.cpp: HTTPS with a test CA given through SSL_CERT_FILE.
#include "scenario.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>

namespace {

using tuf_test::Scenario;

// Makes a CA and a server certificate for 127.0.0.1 signed by it, in `dir`.
void make_test_ca(const std::filesystem::path& dir) {
  const std::string d = dir.string();
  // The steps are chained with &&, so a failed one stops those after it. The address goes into
  // subjectAltName because TLS clients match an IP address against that extension, not against the
  // CN.
  tuf_test::run_shell(
      "cd '" + d + "' && "
      "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 "
      "-subj /CN=quillhold-test-ca -keyout ca.key -out ca.pem 2>/dev/null && "
      "openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes "
      "-subj /CN=127.0.0.1 -keyout server.key -out server.csr 2>/dev/null && "
      "printf 'subjectAltName=IP:127.0.0.1\\nbasicConstraints=CA:FALSE\\n' > ext.cnf && "
      "openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 "
      "-extfile ext.cnf -out server.pem 2>/dev/null");
}

class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : m_name(name) {
    // The old value is copied before setenv() runs, since the pointer from getenv() may no longer
    // be valid once the environment changes.
    if (const char* old = std::getenv(name)) m_old = old;
    ::setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    if (m_old.empty()) {
      ::unsetenv(m_name);
    } else {
      ::setenv(m_name, m_old.c_str(), 1);
    }
  }

 private:
  // Only the pointer is kept, so the name has to outlive this object; the test passes string
  // literals.
  const char* m_name;
  std::string m_old;
};

TEST(ClientTls, VerifiesTheServerAgainstSslCertFile) {
  tuf_test::ScratchDir certs;
  make_test_ca(certs.path());
  const std::string cert = (certs.path() / "server.pem").string();
  const std::string key = (certs.path() / "server.key").string();
  Scenario s(false, {"--tls", cert, key});
  s.repo.add_target("app.bin", "over tls");
  s.repo.bump("targets");
  s.repo.bump("snapshot");
  s.repo.bump("timestamp");
  s.repo.publish();
  ASSERT_EQ(s.server->url().rfind("https://", 0), 0u);
  {
    // Against the system's certificate authorities the test server is not trusted.
    ScopedEnv env("SSL_CERT_FILE", "/etc/ssl/certs/ca-certificates.crt");
    // The error names version 2 of the root because a refresh looks for a newer root first, and
    // the connection already fails there.
    EXPECT_THAT(s.refresh_error(), ::testing::HasSubstr("2.root.json: download failed"));
  }
  // Lives to the end of the test, so it covers both the metadata requests and the target download.
  ScopedEnv env("SSL_CERT_FILE", (certs.path() / "ca.pem").string());
  auto client = s.client();
  auto info = client.find_target("app.bin");
  ASSERT_TRUE(info);
  EXPECT_TRUE(std::filesystem::exists(client.download_target(*info)));
}

}  // namespace
