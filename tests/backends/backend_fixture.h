// backends/backend_fixture.h: the scratch set-up shared by the backend and fault tests: the
// real SMTP test server, a data folder, the service's configuration and environment, and
// the checks that no secret leaves the configuration.
#pragma once

#include "backends/background.h"
#include "integration/service_harness.h"
#include "smtp/test_mail_server.h"

#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>
#include <vector>

namespace backends {

using Json = nlohmann::ordered_json;

// Secrets of the test records; none may appear outside the configuration and restic's
// environment.
inline const std::string RESTIC_SECRET = "Restic-Geheimnis-4711";
inline const std::string AWS_SECRET = "AWS-Geheimnis-0815";
inline const std::string REST_SECRET = "REST-Geheimnis-1234";

class BackendFixture : public ::testing::Test {
 protected:
  static void SetUpTestSuite();
  static void TearDownTestSuite();

  BackendFixture();

  // A record for `url` backing up data() with the test's restic password; the backend's
  // credentials are null.
  Json record(const std::string& name, const std::string& url, const std::string& backend) const;
  // Writes ../config.json with `repos`, LOG_LEVEL `level` and the mail server's settings.
  void configure(const Json& repos, const std::string& level = "INFO") const;
  // The service's environment: the CA bundle (mail, S3), restic's and rclone's caches in the
  // scratch directory, and `extra`.
  Env service_env(const Env& extra = {}) const;
  // restic's environment for the test's own init and check: password, CA bundle, cache.
  Env restic_env(const Env& extra = {}) const;
  // Adds the CA certificate in `ca_file` to the bundle the service and restic trust.
  void trust(const std::string& ca_file) const;

  std::filesystem::path root() const { return m_dir.path(); }
  std::filesystem::path data() const { return root() / "data"; }
  std::string log_file() const;

  // The restic binary of the working directory: Debian's restic, behind a script that first
  // notes each call's command line and environment (restic_calls()) and then becomes it, in
  // the same process and with the same first argument. So a restic that ends at once is seen
  // as surely as one that runs for minutes.
  void use_real_restic() const;

  struct ResticCalls {
    std::set<std::string> command_lines;  // arguments joined by blanks
    std::set<std::string> environment;    // "NAME=value", over all calls
  };
  // The calls of the working directory's restic so far.
  ResticCalls restic_calls() const;

  // Waits until `text` has appeared `times` times in the service's standard output.
  static bool wait_count(testing_support::Service& service, const std::string& text,
                         std::size_t times, std::chrono::seconds limit = std::chrono::seconds(120));

  // Fails the test when a secret appears in any of `texts` (name, text).
  static void expect_no_secret(const std::vector<std::pair<std::string, std::string>>& texts);

  static inline std::unique_ptr<test_mail::Server> mail;
  testing_support::ScratchDir m_dir;
};

// How often `needle` occurs in `text`.
std::size_t count(const std::string& text, const std::string& needle);

}  // namespace backends
