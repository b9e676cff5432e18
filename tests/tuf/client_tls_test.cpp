// tests/tuf/client_tls_test.cpp: HTTPS with a test CA given through SSL_CERT_FILE.
#include "scenario.h"
#include "support/scoped_env.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>

namespace {

using tuf_test::Scenario;

// Makes a CA and a server certificate for 127.0.0.1 signed by it, in `dir`.
void make_test_ca(const std::filesystem::path& dir) {
  // The path is put between single quotes in the shell command, so it must not contain one itself.
  const std::string d = dir.string();
  // The steps are joined by &&, so a failing one stops the rest. The address goes into
  // subjectAltName through ext.cnf because clients match an IP address against that extension, and
  // -nodes leaves the keys without a passphrase.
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

TEST(ClientTls, VerifiesTheServerAgainstSslCertFile) {
  tuf_test::ScratchDir certs;
  make_test_ca(certs.path());
  const std::string cert = (certs.path() / "server.pem").string();
  const std::string key = (certs.path() / "server.key").string();
  // The certificate files must exist before this point, as the server is given their paths at its
  // start.
  Scenario s(false, {"--tls", cert, key});
  s.repo.add_target("app.bin", "over tls");
  s.repo.bump("targets");
  s.repo.bump("snapshot");
  s.repo.bump("timestamp");
  s.repo.publish();
  // A prefix test that keeps the rest from passing over plain HTTP.
  ASSERT_EQ(s.server->url().rfind("https://", 0), 0u);
  {
    // Against the system's certificate authorities the test server is not trusted.
    test_support::ScopedEnv env("SSL_CERT_FILE", "/etc/ssl/certs/ca-certificates.crt");
    // The probe for the next root is the first request, so a failed handshake is reported under
    // that name.
    EXPECT_THAT(s.refresh_error(), ::testing::HasSubstr("2.root.json: download failed"));
  }
  test_support::ScopedEnv env("SSL_CERT_FILE", (certs.path() / "ca.pem").string());
  auto client = s.client();
  auto info = client.find_target("app.bin");
  ASSERT_TRUE(info);
  EXPECT_TRUE(std::filesystem::exists(client.download_target(*info)));
}

}  // namespace
