// Tests of loading the configuration and of the repository test.
#include "app/config.h"

#include "app/mail_report.h"
#include "app/repo_record.h"
#include "support/log_capture.h"
#include "support/scratch_dir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>

namespace app {
namespace {

using test_support::LogCapture;

// Checks how a configuration gets from bytes to the values a backup run reads. load_config turns a
// file into ordered JSON or a ConfigError, repositories takes the list out of it, and RepoRecord
// reads the keys of one entry with their types. Two separate checks look at an entry:
// validate_repo_config for what makes it invalid, and run_problems for what lets it pass and still
// fail in every run. The record tests start from this valid entry and change single keys; the file
// tests write their text into a scratch directory of their own.
Json base_record() {
  return Json::parse(R"({"REPO_NAME": "R", "REPO_URL": "/r", "REPO_BACKEND": "LOCAL",
    "RESTIC_PASSWORD": "pw", "RESTIC_PACK_SIZE": "16", "FILES_TO_BACKUP": "/data",
    "EXCLUDE_FILES": "", "BACKUP_INTERVAL": 60, "AWS_ACCESS_KEY_ID": null,
    "AWS_SECRET_ACCESS_KEY": null, "REST_USER": null, "REST_PASSWORD": null})");
}

// The base record with `changes` merged into it; a value "DROP" removes the key.
Json record_with(const Json& changes) {
  Json repo = base_record();
  // The merge goes one level deep: a list or object in `changes` replaces the old value as a
  // whole.
  for (const auto& [key, value] : changes.items()) {
    if (value == "DROP") repo.erase(key);
    else repo[key] = value;
  }
  return repo;
}

// When several keys are bad, the reason names the first in a fixed order: with files, password and
// backend all wrong it is FILES_TO_BACKUP. The elements of a list are looked at after the other
// keys, so an empty path list beside a null password is reported as RESTIC_PASSWORD.
TEST(Config, ValidatesRecordsInTheGivenOrder) {
  struct Case {
    const char* name;
    Json changes;  // merged into the base record; "DROP" removes the key
    bool valid;
    const char* problem;  // part of the reason, for invalid records
  };
  // Null and absent fail where empty text passes, also for the S3 and REST credentials. An empty
  // list is refused for FILES_TO_BACKUP but taken for EXCLUDE_FILES, and backend names must match
  // in upper case.
  const Case cases[] = {
      {"base", Json::object(), true, ""},
      {"empty strings are not null", {{"FILES_TO_BACKUP", ""}, {"RESTIC_PASSWORD", ""}}, true, ""},
      {"files null", {{"FILES_TO_BACKUP", nullptr}}, false, "FILES_TO_BACKUP"},
      {"password null", {{"RESTIC_PASSWORD", nullptr}}, false, "RESTIC_PASSWORD"},
      {"interval null", {{"BACKUP_INTERVAL", nullptr}}, false, "BACKUP_INTERVAL"},
      {"interval 0", {{"BACKUP_INTERVAL", 0}}, true, ""},
      {"interval absent", {{"BACKUP_INTERVAL", "DROP"}}, false, "BACKUP_INTERVAL"},
      {"backend lower case", {{"REPO_BACKEND", "s3"}}, false, "'s3' ist keiner von LOCAL, S3"},
      {"backend null", {{"REPO_BACKEND", nullptr}}, false, "REPO_BACKEND None"},
      {"backend number", {{"REPO_BACKEND", 3}}, false, "REPO_BACKEND 3"},
      {"first failing test wins",
       {{"FILES_TO_BACKUP", nullptr}, {"RESTIC_PASSWORD", nullptr}, {"REPO_BACKEND", "x"}},
       false, "FILES_TO_BACKUP"},
      {"S3 without key id", {{"REPO_BACKEND", "S3"}, {"AWS_SECRET_ACCESS_KEY", "s"}}, false,
       "AWS_ACCESS_KEY_ID"},
      {"S3 without secret", {{"REPO_BACKEND", "S3"}, {"AWS_ACCESS_KEY_ID", "k"}}, false,
       "AWS_SECRET_ACCESS_KEY"},
      {"S3 with empty keys", {{"REPO_BACKEND", "S3"}, {"AWS_ACCESS_KEY_ID", ""}, {"AWS_SECRET_ACCESS_KEY", ""}},
       true, ""},
      {"REST with empty credentials", {{"REPO_BACKEND", "REST"}, {"REST_USER", ""}, {"REST_PASSWORD", ""}},
       true, ""},
      {"REST without password", {{"REPO_BACKEND", "REST"}, {"REST_USER", "u"}}, false, "REST_PASSWORD"},
      {"SFTP", {{"REPO_BACKEND", "SFTP"}}, true, ""},
      {"RCLONE without the four keys",
       {{"REPO_BACKEND", "RCLONE"}, {"AWS_ACCESS_KEY_ID", "DROP"}, {"AWS_SECRET_ACCESS_KEY", "DROP"},
        {"REST_USER", "DROP"}, {"REST_PASSWORD", "DROP"}},
       true, ""},
      {"name, url, pack size and exclude untested",
       {{"REPO_NAME", "DROP"}, {"REPO_URL", nullptr}, {"RESTIC_PACK_SIZE", nullptr}, {"EXCLUDE_FILES", nullptr}},
       true, ""},
      // The list forms: each element one path or one pattern, named by its index from 0.
      {"lists", {{"FILES_TO_BACKUP", {"/a b", "C:\\x y"}}, {"EXCLUDE_FILES", {"*.tmp", "*.iso"}}},
       true, ""},
      {"empty exclude list", {{"EXCLUDE_FILES", Json::array()}}, true, ""},
      {"empty path list", {{"FILES_TO_BACKUP", Json::array()}}, false,
       "FILES_TO_BACKUP ist eine leere Liste."},
      {"path that is no text", {{"FILES_TO_BACKUP", {"/a", 3}}}, false,
       "FILES_TO_BACKUP[1] muss nicht-leerer Text sein, ist aber 3."},
      {"empty path", {{"FILES_TO_BACKUP", {""}}}, false,
       "FILES_TO_BACKUP[0] muss nicht-leerer Text sein, ist aber ''."},
      {"pattern that is null", {{"EXCLUDE_FILES", {"*.tmp", "*.iso", nullptr}}}, false,
       "EXCLUDE_FILES[2] muss nicht-leerer Text sein, ist aber None."},
      {"the checks of the text forms come first", {{"FILES_TO_BACKUP", Json::array()}, {"RESTIC_PASSWORD", nullptr}},
       false, "RESTIC_PASSWORD"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Json repo = record_with(c.changes);
    EXPECT_EQ(validate_repo_config(RepoRecord(repo)), c.valid);
    auto problem = repo_config_problem(RepoRecord(repo));
    // The two functions must agree: a reason is given exactly when the record is invalid.
    EXPECT_EQ(problem.has_value(), !c.valid);
    if (problem) {
      EXPECT_NE(problem->find(c.problem), std::string::npos) << *problem;
    }
  }
}

// GoogleTest makes a new fixture object for each test, so no test finds a file that another one
// wrote.
class ConfigFile : public ::testing::Test {
 protected:
  test_support::ScratchDir scratch{"quillhold-config-"};
  // Has to stay below `scratch`: members are initialized in the order of their declaration, and
  // this path is built from the directory.
  std::filesystem::path file = scratch / "config.json";
  // Binary mode keeps line ends and single bytes as given, on Windows too, which the expected
  // lines and columns rely on. The stream is a temporary and closes at the end of the statement,
  // so the file is complete before it is loaded; an earlier text is overwritten.
  void write(const std::string& text) { std::ofstream(file, std::ios::binary) << text; }
  // Every outcome comes back as text. A load that succeeds or throws something else gives words
  // that the callers do not look for, so their search fails and prints them.
  std::string error_of(const std::string& text) {
    write(text);
    try {
      load_config(file, std::nullopt);  // UTF-8 only: a byte of another code page is an error
    } catch (const ConfigError& e) {
      return e.what();
    } catch (const std::exception& e) {
      return std::string("not a ConfigError: ") + e.what();
    }
    return "no error";
  }
};

TEST_F(ConfigFile, LoadsObjectsInFileOrderWithOrWithoutByteOrderMark) {
  // The three bytes are the UTF-8 byte-order mark, which must not reach the JSON parser as
  // content.
  for (std::string bom : {"", "\xEF\xBB\xBF"}) {
    write(bom + R"({"LOG_LEVEL": "INFO", "Z": 1, "REPOSITORIES": [], "A": 2})");
    Json config = load_config(file);
    std::vector<std::string> keys;
    for (const auto& [key, value] : config.items()) keys.push_back(key);
    // Z before A shows that the keys are not sorted.
    EXPECT_EQ(keys, (std::vector<std::string>{"LOG_LEVEL", "Z", "REPOSITORIES", "A"}));
    // An empty REPOSITORIES array is no error.
    EXPECT_TRUE(repositories(config).empty());
  }
}

TEST_F(ConfigFile, ErrorsNameTheFileAndWhatIsWrong) {
  struct Case {
    const char* text;
    std::vector<std::string> expected;
  };
  // Lines and columns count from 1: in the second line of the first text two blanks, the quoted
  // key, the colon, a blank and the bracket fill columns 1 to 19, so the comma at fault is in
  // column 20. A null LOG_LEVEL is accepted, but a missing one is an error.
  const Case cases[] = {
      {"{\"LOG_LEVEL\": null,\n  \"REPOSITORIES\": [,]}", {"Zeile 2, Spalte 20", "kein gültiges JSON"}},
      {"", {"Zeile 1, Spalte 1"}},
      {"[1, 2]", {"oberste Ebene ist kein JSON-Objekt", "array"}},
      {R"({"REPOSITORIES": []})", {"LOG_LEVEL"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    std::string error = error_of(c.text);
    EXPECT_NE(error.find(file.string()), std::string::npos) << error;
    for (const auto& part : c.expected) EXPECT_NE(error.find(part), std::string::npos) << error;
  }
  std::filesystem::remove(file);
  try {
    load_config(file);
    // Reached only if nothing was thrown. FAIL records the failure and returns from the test.
    FAIL() << "a missing file loads";
  } catch (const ConfigError& e) {
    EXPECT_NE(std::string(e.what()).find(file.string() + " nicht gefunden"), std::string::npos);
  }
}

// Issue 8: the parser's message ends with what it read last, so a password that breaks the
// file (or sits right before what does) showed on standard error and in the journal.
TEST_F(ConfigFile, ParseErrorsNeverShowTheSecretAtFault) {
  // The faults put "w0rd" behind this text, in most cases with the offending character between the
  // two, so the parser stops in the middle of the value or right after it.
  const std::string secret = "S3cr3t-P4ss";
  struct Fault {
    const char* name;
    std::string value;  // the key's value and what follows it in the file
  };
  const Fault faults[] = {
      {"backslash", "\"" + secret + "\\w0rd\""},
      {"closing quote missing", "\"" + secret + "w0rd\n"},
      {"Latin-1 byte", "\"" + secret + "\xE4w0rd\""},
      {"control character", "\"" + secret + "\tw0rd\""},
      {"unquoted key after it", "\"" + secret + "w0rd\", FILES_TO_BACKUP: \"/x\""},
      {"comment after it", "\"" + secret + "w0rd\" // Kommentar\n"},
      {"not quoted", secret + "w0rd"},
  };
  // "MAIL.PASSWORD" is not a key of the file but the mark for the layout in which PASSWORD sits
  // inside the MAIL object.
  for (const char* key : {"RESTIC_PASSWORD", "AWS_SECRET_ACCESS_KEY", "REST_PASSWORD", "MAIL.PASSWORD"}) {
    for (const Fault& fault : faults) {
      SCOPED_TRACE(std::string(key) + ", " + fault.name);
      // Both layouts put the secret on the second line, so one expected place fits them all. The
      // column depends on the key and the fault and is left open.
      std::string text =
          std::string(key) == "MAIL.PASSWORD"
              ? "{\"LOG_LEVEL\": \"INFO\",\n \"MAIL\": {\"USERNAME\": \"u\", \"PASSWORD\": " +
                    fault.value + "},\n \"REPOSITORIES\": []}"
              : std::string("{\"LOG_LEVEL\": \"INFO\", \"REPOSITORIES\": [\n  {\"REPO_NAME\": \"R\", \"") + key +
                    "\": " + fault.value + ", \"BACKUP_INTERVAL\": 60}]}";
      std::string error = error_of(text);
      EXPECT_NE(error.find(file.string() + ", Zeile 2, Spalte "), std::string::npos) << error;
      EXPECT_NE(error.find(": kein gültiges JSON"), std::string::npos) << error;
      // Searching for a piece from each end of the value also finds a message that shows only a
      // part of it.
      EXPECT_EQ(error.find("S3cr"), std::string::npos) << error;
      EXPECT_EQ(error.find("w0rd"), std::string::npos) << error;
    }
  }
}

// Issue 8: a number past the double range left load_config as the parser's own exception,
// and 30,000 nested brackets overflowed the stack at start-up.
TEST_F(ConfigFile, NumbersPastTheRangeAndDeepNestingAreConfigErrors) {
  // nested(3) gives "[[[]]]".
  auto nested = [](std::size_t levels) {
    return std::string(levels, '[') + std::string(levels, ']');
  };
  struct Case {
    std::string text, place, reason;
  };
  // Where 537 comes from: the first square bracket is in column 26 and is level 2, because the
  // brace around it is level 1. Level 513, the first one too many, is the 512th square bracket, in
  // column 26 + 511 = 537. The last case has 512 arrays inside the object, 513 levels in all, and
  // its "[[[" is only text.
  const Case refused[] = {
      {"{\"LOG_LEVEL\": null,\n \"X\": 8e888}", "Zeile 2, Spalte ", "Zahl außerhalb des darstellbaren Bereichs"},
      {"{\"LOG_LEVEL\": null,\n \"X\": -1e400}", "Zeile 2, Spalte ", "Zahl außerhalb des darstellbaren Bereichs"},
      {"{\"LOG_LEVEL\": null, \"X\": " + nested(30000) + "}", "Zeile 1, Spalte 537",
       "zu tief verschachtelt (höchstens 512 Ebenen)"},
      {"{\"LOG_LEVEL\": null, \"X\": \"[[[\", \"Y\": " + nested(512) + "}", "Zeile 1, Spalte ",
       "zu tief verschachtelt"},
  };
  for (const auto& c : refused) {
    // Cut to 40 characters, because one of the texts holds 60,000 brackets.
    SCOPED_TRACE(c.text.substr(0, 40));
    std::string error = error_of(c.text);
    EXPECT_NE(error.find(file.string() + ", " + c.place), std::string::npos) << error;
    EXPECT_NE(error.find(c.reason), std::string::npos) << error;
  }
  // The top-level object is the first of the 512 levels allowed; brackets in strings do not count.
  write("{\"LOG_LEVEL\": null, \"X\": \"[[[\", \"Y\": " + nested(511) + "}");
  // 511 arrays and the object around them make exactly 512 levels.
  EXPECT_NO_THROW(load_config(file));
}

// The index in the message counts from 0. The empty object before the 3 is not complained about
// here, since only the kind of each element is tested and not its keys.
TEST(Config, RepositoriesMustBeAnArrayOfObjects) {
  const std::pair<const char*, const char*> cases[] = {
      {R"({"LOG_LEVEL": null})", "REPOSITORIES fehlt"},
      {R"({"LOG_LEVEL": null, "REPOSITORIES": {}})", "REPOSITORIES muss ein Array sein"},
      {R"({"LOG_LEVEL": null, "REPOSITORIES": [{}, 3]})", "REPOSITORIES[1] muss ein Objekt sein"},
  };
  for (const auto& [text, expected] : cases) {
    SCOPED_TRACE(text);
    try {
      repositories(Json::parse(text));
      // ADD_FAILURE lets the loop go on to the remaining cases, where FAIL would leave the test.
      ADD_FAILURE() << "accepted";
    } catch (const ConfigError& e) {
      EXPECT_NE(std::string(e.what()).find(expected), std::string::npos) << e.what();
    }
  }
}

// A configuration that others may read is reported when it holds a secret, and only then.
TEST(Config, ReadableConfigurationWithAPasswordIsReported) {
  // Null and empty passwords are no secrets, and neither is AWS_ACCESS_KEY_ID alone. The last case
  // has members of the wrong type, which must give no report rather than an exception.
  const std::pair<const char*, bool> cases[] = {
      {R"({"REPOSITORIES": [{"RESTIC_PASSWORD": "geheim"}]})", true},
      {R"({"REPOSITORIES": [{"RESTIC_PASSWORD": null, "REST_PASSWORD": "x"}]})", true},
      {R"({"REPOSITORIES": [{"AWS_SECRET_ACCESS_KEY": "x"}]})", true},
      {R"({"REPOSITORIES": [], "MAIL": {"PASSWORD": "x"}})", true},
      {R"({"REPOSITORIES": [{"RESTIC_PASSWORD": "", "AWS_ACCESS_KEY_ID": "AKID"}]})", false},
      {R"({"REPOSITORIES": [{"RESTIC_PASSWORD": null}], "MAIL": {"USERNAME": "u"}})", false},
      {R"({"REPOSITORIES": 3, "MAIL": []})", false},
  };
  const std::filesystem::path file = "/srv/quillhold/config.json";
  // The expected messages use the same function for the path, so they hold on systems that write
  // paths differently.
  const std::string shown = shown_path(file);
  for (const auto& [text, holds] : cases) {
    SCOPED_TRACE(text);
    const Json config = Json::parse(text);
    const OthersMay readable{true, false, false};
    // What others may do and the platform are passed in, so both wordings can be tested on either
    // system.
    auto problem = exposure_problem(config, file, readable, Platform::linux);
    EXPECT_EQ(problem.has_value(), holds);
    if (problem) {
      EXPECT_EQ(*problem, "Konfigurationsdatei " + shown +
                              " enthält Passwörter und ist für andere Benutzer lesbar; nur der "
                              "Dienst sollte sie lesen können: chmod 600 " + shown);
      // icacls takes a SID when an asterisk stands before it, and SIDs do not depend on the
      // language of the system as account names do.
      EXPECT_EQ(*exposure_problem(config, file, readable, Platform::windows),
                "Konfigurationsdatei " + shown +
                    " enthält Passwörter und ist für andere Benutzer lesbar; nur der Dienst "
                    "sollte sie lesen können: icacls \"" + shown +
                    "\" /inheritance:r /grant:r *S-1-5-32-544:F *S-1-5-18:F");
    }
    // If others may do nothing, there is no report, whatever the file holds.
    EXPECT_FALSE(exposure_problem(config, file, OthersMay{}, Platform::linux));
  }
}

// A file that others may only write (mode 0602) was reported as readable: the record names
// what others may do.
TEST(Config, ExposedConfigurationNamesWhatOthersMayDo) {
  const Json config = Json::parse(R"({"REPOSITORIES": [{"RESTIC_PASSWORD": "geheim"}]})");
  const std::filesystem::path file = "/srv/quillhold/config.json";
  // The three flags stand for read, write and execute. Execute is named only when it is the sole
  // right: with all three set the message says "lesbar und schreibbar".
  const std::pair<OthersMay, const char*> cases[] = {
      {{true, false, false}, "lesbar"},
      {{false, true, false}, "schreibbar"},
      {{true, true, true}, "lesbar und schreibbar"},
      {{false, false, true}, "ausführbar"},
  };
  for (const auto& [others, may] : cases) {
    SCOPED_TRACE(may);
    EXPECT_EQ(*exposure_problem(config, file, others, Platform::linux),
              "Konfigurationsdatei " + shown_path(file) + " enthält Passwörter und ist für "
              "andere Benutzer " + may + "; nur der Dienst sollte sie lesen können: chmod 600 " +
              shown_path(file));
  }
}

// Each key is read with its type: names are shown whatever they hold, text members must be
// text, and an absent key is told apart from a null one.
TEST(RepoRecord, ReadsEachKeyWithItsType) {
  using Read = std::function<std::string(const RepoRecord&)>;
  const Read name = [](const RepoRecord& r) { return r.name(); };
  // The index is needed for the error text, which names the entry by its place when it has no name
  // to show.
  const Read name_at_2 = [](const RepoRecord& r) { return r.name_at(2); };
  const Read report_name = [](const RepoRecord& r) { return r.report_name(); };
  const Read url = [](const RepoRecord& r) { return r.url(); };
  const Read pack_size = [](const RepoRecord& r) { return r.pack_size(); };
  const Read exclude = [](const RepoRecord& r) { return r.exclude_files(); };
  // to_string turns the comparison into "1" or "0".
  const Read s3 = [](const RepoRecord& r) { return std::to_string(r.backend() == Backend::s3); };
  // to_string writes six decimals, so 1.5 is expected as "1.500000", and a value that is no number
  // shows as "nan".
  const Read interval = [](const RepoRecord& r) { return std::to_string(r.interval()); };
  struct Case {
    const char* name;
    Json changes;  // merged into the base record; "DROP" removes the key
    Read read;
    std::string expected;  // what is read, or the error's text
  };
  // name() gives "None" for null and absent alike, while name_at() refuses the absent name and
  // report_name() also a name that is no text. Errors about other keys begin with the name of the
  // repository, or with "?" if that is missing too.
  const Case cases[] = {
      {"name", Json::object(), name, "R"},
      {"name a number", {{"REPO_NAME", 5}}, name, "5"},
      {"name null", {{"REPO_NAME", nullptr}}, name, "None"},
      {"name absent", {{"REPO_NAME", "DROP"}}, name, "None"},
      {"listed name null", {{"REPO_NAME", nullptr}}, name_at_2, "None"},
      {"listed name absent", {{"REPO_NAME", "DROP"}}, name_at_2,
       "ConfigError: Konfigurationsdatei ../config.json: REPOSITORIES[2] hat keinen REPO_NAME"},
      {"report name a number", {{"REPO_NAME", 5}}, report_name,
       "MailError: Repository-Eintrag: das Feld REPO_NAME ist kein Text: 5"},
      {"report name absent", {{"REPO_NAME", "DROP"}}, report_name,
       "MailError: Repository-Eintrag hat kein Feld REPO_NAME"},
      {"url", Json::object(), url, "/r"},
      {"pack size a number", {{"RESTIC_PACK_SIZE", 16}}, pack_size,
       "ConfigError: Repo R: RESTIC_PACK_SIZE muss Text sein, ist aber number"},
      {"exclude null", {{"EXCLUDE_FILES", nullptr}}, exclude,
       "ConfigError: Repo R: EXCLUDE_FILES muss Text sein, ist aber null"},
      {"exclude absent", {{"EXCLUDE_FILES", "DROP"}}, exclude,
       "ConfigError: Repo R: der Schlüssel EXCLUDE_FILES fehlt (erwartet: Text)"},
      {"text absent, name too", {{"REPO_NAME", "DROP"}, {"REPO_URL", "DROP"}}, url,
       "ConfigError: Repo ?: der Schlüssel REPO_URL fehlt (erwartet: Text)"},
      {"backend S3", {{"REPO_BACKEND", "S3"}}, s3, "1"},
      {"backend s3", {{"REPO_BACKEND", "s3"}}, s3, "0"},
      {"interval a fraction", {{"BACKUP_INTERVAL", 1.5}}, interval, "1.500000"},
      {"interval text", {{"BACKUP_INTERVAL", "60"}}, interval, "nan"},
      {"interval absent", {{"BACKUP_INTERVAL", "DROP"}}, interval, "nan"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Json document = record_with(c.changes);
    std::string read;
    try {
      read = c.read(RepoRecord(document));
    } catch (const ConfigError& e) {
      // The prefix makes the type of the exception part of the comparison, so a MailError in place
      // of a ConfigError is noticed.
      read = std::string("ConfigError: ") + e.what();
    } catch (const MailError& e) {
      read = std::string("MailError: ") + e.what();
    }
    EXPECT_EQ(read, c.expected);
  }
}

// A valid record whose every run fails (a key the run reads is absent or of another type) is
// named at start-up with the key and the type it needs; the validation stays as it is.
TEST(RepoRecord, RunProblemsNameEachKeyThatEveryRunWouldFailOn) {
  const std::string fails = "; jedes Backup dieses Repositorys schlägt so fehl.";
  struct Case {
    const char* name;
    Json changes;  // merged into the base record; "DROP" removes the key
    std::vector<std::string> expected;
  };
  // Each wrong key gives an entry of its own: FILES_TO_BACKUP as an object and RESTIC_PASSWORD as
  // a number give two, in that order. Empty texts and lists are fine here, also an empty exclude
  // list.
  const Case cases[] = {
      {"complete", Json::object(), {}},
      {"empty texts", {{"EXCLUDE_FILES", ""}, {"RESTIC_PASSWORD", ""}, {"FILES_TO_BACKUP", ""}},
       {}},
      {"no exclude", {{"EXCLUDE_FILES", "DROP"}},
       {"der Schlüssel EXCLUDE_FILES fehlt (erwartet: Text)" + fails}},
      {"no pack size", {{"RESTIC_PACK_SIZE", "DROP"}},
       {"der Schlüssel RESTIC_PACK_SIZE fehlt (erwartet: Text)" + fails}},
      {"url a number", {{"REPO_URL", 5}}, {"REPO_URL muss Text sein, ist aber number" + fails}},
      {"url null", {{"REPO_URL", nullptr}}, {"REPO_URL muss Text sein, ist aber null" + fails}},
      {"files and password of other types",
       {{"FILES_TO_BACKUP", Json::object()}, {"RESTIC_PASSWORD", 1234}},
       {"FILES_TO_BACKUP muss Text sein, ist aber object" + fails,
        "RESTIC_PASSWORD muss Text sein, ist aber number" + fails}},
      {"lists of paths and patterns",
       {{"FILES_TO_BACKUP", Json::array({"/a b"})}, {"EXCLUDE_FILES", Json::array()}}, {}},
      {"pack size a number", {{"RESTIC_PACK_SIZE", 16}},
       {"RESTIC_PACK_SIZE muss Text sein, ist aber number" + fails}},
      {"S3 secret a number", {{"REPO_BACKEND", "S3"}, {"AWS_ACCESS_KEY_ID", "id"},
                              {"AWS_SECRET_ACCESS_KEY", 7}},
       {"AWS_SECRET_ACCESS_KEY muss Text sein, ist aber number" + fails}},
      {"REST login an object", {{"REPO_BACKEND", "REST"}, {"REST_USER", Json::object()},
                                {"REST_PASSWORD", "pw"}},
       {"REST_USER muss Text sein, ist aber object" + fails}},
      // The AWS and REST keys are read only for their backends.
      {"LOCAL without AWS and REST keys",
       {{"AWS_ACCESS_KEY_ID", "DROP"}, {"AWS_SECRET_ACCESS_KEY", "DROP"}, {"REST_USER", 5}}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Json document = record_with(c.changes);
    // Validation must accept all these records: a password of 1234 is not null, which is enough
    // for it, and the wrong type shows only in run_problems.
    EXPECT_TRUE(validate_repo_config(RepoRecord(document)));
    // Compares whole lists, so an extra, missing or misplaced problem fails as well.
    EXPECT_EQ(run_problems(RepoRecord(document)), c.expected);
  }
}

// A configuration written in the ANSI code page (older Notepad, PowerShell 5.1) was refused
// on Windows: text that is not UTF-8 is read in the system's code page, and the log says so.
const std::string CONFIG_PREFIX = "{\"LOG_LEVEL\": null, \"REPOSITORIES\": [{\"REPO_NAME\": \"";
const std::string CONFIG_SUFFIX = "\"}]}";

// Windows-1252 as far as these tests need it: every byte is the code point of its value.
text::CodePage latin1_code_page() {
  // The number is what the messages tell as "Codepage 1252"; the function turns the bytes of the
  // file into UTF-8.
  return {1252, [](std::string_view bytes) {
            std::string out;
            // Unsigned, because a plain char can be negative for bytes from 0x80 up, and the
            // comparisons below would then go wrong.
            for (unsigned char c : bytes) {
              // Windows-1252 assigns no character to 0x81, which gives the tests a byte that fails
              // in this code page too.
              if (c == 0x81) throw std::runtime_error("kein gültiger Text in der Codepage 1252");
              // Bytes from 0x80 up become two: the upper two bits go into the first and the lower
              // six into the second. 0xFC gives 0xC0 | 3 = 0xC3 and 0x80 | 0x3C = 0xBC, the UTF-8
              // form of ü.
              if (c < 0x80) out += static_cast<char>(c);
              else out += {static_cast<char>(0xC0 | c >> 6), static_cast<char>(0x80 | (c & 0x3F))};
            }
            return out;
          }};
}

// The code page is tried only for text that is not UTF-8 and has no byte-order mark. The mark
// settles the encoding, so a bad byte after it is an error even where a code page exists.
TEST_F(ConfigFile, TextThatIsNotUtf8IsReadInTheSystemsCodePage) {
  struct Case {
    const char* name;
    std::string name_bytes;  // REPO_NAME as the file holds it
    bool code_page;          // whether the system has a code page other than UTF-8
    std::string loaded;      // REPO_NAME as loaded, or part of the error
    bool info;               // whether the INFO record tells the code page
  };
  // Column 54 is the byte \xfc: CONFIG_PREFIX fills columns 1 to 52 and the B is in column 53.
  const Case cases[] = {
      {"UTF-8", "B\xc3\xbcro", true, "Büro", false},
      {"UTF-8 without a code page", "B\xc3\xbcro", false, "Büro", false},
      {"code page", "B\xfcro", true, "Büro", true},
      {"no code page: not JSON, as ever", "B\xfcro", false, "Zeile 1, Spalte 54: kein gültiges JSON", false},
      {"byte-order mark: UTF-8 after all", "B\xfcro", true, "kein gültiges JSON", false},
      {"not text in the code page either", "B\xfc\x81ro", true,
       "ist weder UTF-8 noch Text in der Codepage 1252 des Systems", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The mark is chosen by the beginning of the case's name, so that name cannot be changed
    // freely.
    const bool bom = std::string(c.name).find("byte-order") == 0;
    write((bom ? "\xEF\xBB\xBF" : "") + CONFIG_PREFIX + c.name_bytes + CONFIG_SUFFIX);
    // Made anew for each case and before the load, so that the count below covers this load alone.
    LogCapture log;
    std::string loaded;
    try {
      auto config = load_config(file, c.code_page ? std::optional(latin1_code_page()) : std::nullopt);
      loaded = RepoRecord(repositories(config)[0]).name();
    } catch (const ConfigError& error) {
      // The error goes into the same string as the name, so one search serves both outcomes.
      loaded = error.what();
    }
    EXPECT_NE(loaded.find(c.loaded), std::string::npos) << loaded;
    // Also checks that the record is absent: text read as UTF-8 and files that fail to load must
    // not claim that a code page was used.
    EXPECT_EQ(log.count("info Konfigurationsdatei " + file.string() +
                        " ist kein UTF-8 und wird in der Codepage 1252 des Systems gelesen."),
              c.info ? 1 : 0)
        << log.text();
  }
}

// The system's own default: on Windows with a Western European code page, "Büro" in
// Windows-1252 loads; on Linux, whose default is UTF-8, it stays an error.
TEST_F(ConfigFile, ConfigurationInTheSystemsDefaultEncodingLoads) {
  write(CONFIG_PREFIX + "B\xfcro" + CONFIG_SUFFIX);
  // The outcome depends on the machine: without a code page of its own the system has only UTF-8,
  // and the lone byte \xfc is then an error.
  auto code_page = text::system_code_page();
  if (!code_page) {
    EXPECT_THROW(load_config(file), ConfigError);
    return;
  }
  // In another code page the byte could stand for another letter, so the test stops here with a
  // reason instead of comparing names.
  ASSERT_EQ(code_page->number, 1252u) << "the test's text is in Windows-1252";
  LogCapture log;
  // Called without a code page, load_config must find the system's own.
  auto config = load_config(file);
  EXPECT_EQ(RepoRecord(repositories(config)[0]).name(), "Büro");
  EXPECT_EQ(log.count("Codepage 1252 des Systems gelesen."), 1) << log.text();
}

}  // namespace
}  // namespace app
