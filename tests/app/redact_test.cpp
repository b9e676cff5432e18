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

// restic's standard error reaches the run in pieces of at most 64 KiB; a secret that the
// cut splits must not leave any of its parts in what is shown.
TEST(Redact, SecretCutBetweenTwoPiecesIsReplacedWhole) {
  const std::string password = "Sehr-geheimes-Passwort-0815";
  const Json record = {{"RESTIC_PASSWORD", password}, {"REPO_URL", "/srv/repo"}};
  const RepoRecord repo(record);
  for (std::size_t cut = 0; cut <= password.size(); ++cut) {
    SCOPED_TRACE(cut);
    const std::string first = "Fehler bei " + password.substr(0, cut);
    const std::string second = password.substr(cut) + " ende";
    ErrorLineRedactor redactor(repo);
    const std::string shown_first = redactor.take(first, false);
    const std::string shown_second = redactor.take(second, true);
    EXPECT_EQ(shown_first + shown_second, "Fehler bei *** ende");
    for (const auto& shown : {shown_first, shown_second})
      for (std::size_t at = 0; at + 4 <= password.size(); ++at)
        EXPECT_EQ(shown.find(password.substr(at, 4)), std::string::npos) << shown;
  }
}

TEST(Redact, PiecesOfALineComeBackWholeAndInOrder) {
  const Json record = {{"RESTIC_PASSWORD", "pw-1234"}, {"REPO_URL", "/srv/repo"}};
  const RepoRecord repo(record);
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, bool>> pieces;
    std::string shown;
  };
  const Case cases[] = {
      {"whole line", {{"Fatal: wrong password", true}}, "Fatal: wrong password"},
      {"three pieces", {{"abcdefghij", false}, {"klmnopqrst", false}, {"uvw", true}},
       "abcdefghijklmnopqrstuvw"},
      {"empty last piece", {{"abcdefghij", false}, {"", true}}, "abcdefghij"},
      {"secret over three pieces", {{"x pw", false}, {"-12", false}, {"34 y", true}}, "x *** y"},
      {"a character is not cut", {{"abc\xc3\xbc" "defgh", false}, {"x", true}},
       "abc\xc3\xbc" "defghx"},
      {"two lines", {{"pw-12", true}, {"34", true}}, "pw-1234"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ErrorLineRedactor redactor(repo);
    std::string shown;
    for (const auto& [piece, line_ends] : c.pieces) {
      std::string part = redactor.take(piece, line_ends);
      if (!line_ends && !part.empty()) {
        EXPECT_FALSE((static_cast<unsigned char>(part.back()) & 0xC0) == 0xC0) << part;
      }
      shown += part;
    }
    EXPECT_EQ(shown, c.shown);
  }
}

}  // namespace
}  // namespace app
