// Tests of the secrets taken out of restic's error text.
#include "app/redact.h"

#include <gtest/gtest.h>

namespace app {
namespace {

using Json = nlohmann::ordered_json;

TEST(Redact, EverySecretOfTheRecordIsReplaced) {
  const Json record = {{"REPO_NAME", "Büro"},
                       {"REPO_BACKEND", "REST"},
                       {"REPO_URL", "rest:https://rest-login:url-Pass@backup.example:8000/büro"},
                       {"RESTIC_PASSWORD", "restic-pw"},
                       {"AWS_ACCESS_KEY_ID", "AKIDEXAMPLE"},
                       {"AWS_SECRET_ACCESS_KEY", "aws/secret+key"},
                       {"REST_USER", "rest-user"},
                       {"REST_PASSWORD", "rest-pw"}};
  const RepoRecord repo(record);
  const std::pair<const char*, const char*> cases[] = {
      {"Fatal: wrong password restic-pw", "Fatal: wrong password ***"},
      {"open rest:https://rest-login:url-Pass@backup.example:8000/büro: refused",
       "open rest:https://***@backup.example:8000/büro: refused"},
      {"password url-Pass alone", "password *** alone"},
      {"key AKIDEXAMPLE secret aws/secret+key", "key *** secret ***"},
      {"user rest-user rest-pw rest-pw", "user *** *** ***"},
      {"nothing secret here", "nothing secret here"},
  };
  for (const auto& [text, expected] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(redact(text, repo), expected);
  }
}

TEST(Redact, RestUserIsALoginOnlyForARestRecord) {
  for (const char* backend : {"LOCAL", "S3", "SFTP"}) {
    SCOPED_TRACE(backend);
    const Json record = {{"REPO_BACKEND", backend}, {"REST_USER", "backup"}, {"REST_PASSWORD", "rp"}};
    EXPECT_EQ(redact("backup failed: rp", RepoRecord(record)), "backup failed: ***");
  }
}

TEST(Redact, ControlCharactersAreEscapedAndSecretsStillFound) {
  const Json record = {{"RESTIC_PASSWORD",
                        "pw\x1b"
                        "x"},
                       {"REPO_URL", "/srv/repo"}};
  const RepoRecord repo(record);
  const std::string shown = shown_error_line("\x1b[2Kfailed pw\x1bx\tend", repo);
  EXPECT_EQ(shown.find("pw"), std::string::npos) << shown;
  EXPECT_EQ(shown.find('\x1b'), std::string::npos) << shown;
  EXPECT_NE(shown.find("***"), std::string::npos) << shown;
}

TEST(Redact, RecordsWithoutSecretsOrWithMembersOfOtherKindsLeaveTextAlone) {
  const Json records[] = {
      Json::object(),
      {{"RESTIC_PASSWORD", 42}, {"REPO_URL", nullptr}},
      {{"RESTIC_PASSWORD", ""}, {"REPO_URL", "sftp:host:/srv"}},
      {{"REPO_URL", "s3:https://s3.example/bucket"}},
  };
  for (const auto& record : records) {
    SCOPED_TRACE(record.dump());
    EXPECT_EQ(redact("Fatal: 42 s3.example sftp:host:/srv", RepoRecord(record)),
              "Fatal: 42 s3.example sftp:host:/srv");
  }
}

}  // namespace
}  // namespace app
