// Tests of restic's command lines and environment for each platform and backend.
#include "app/backup_run.h"

#include "app/config.h"

#include <gtest/gtest.h>

namespace app {
namespace {

using Args = std::vector<std::string>;

// Holds the credentials of both S3 and REST although the backend is LOCAL, so a test that switches
// REPO_BACKEND needs no further keys, and a credential that reaches the wrong backend shows.
Json record(Json changes = Json::object()) {
  Json repo = Json::parse(R"({"REPO_NAME": "Büro", "REPO_URL": "s3:host/bucket", "REPO_BACKEND": "LOCAL",
    "RESTIC_PASSWORD": "pw", "RESTIC_PACK_SIZE": "64", "FILES_TO_BACKUP": "/home \"/srv/my data\"",
    "EXCLUDE_FILES": "*.tmp", "BACKUP_INTERVAL": 60, "AWS_ACCESS_KEY_ID": "AKID",
    "AWS_SECRET_ACCESS_KEY": "secret", "REST_USER": "ru", "REST_PASSWORD": "rp"})");
  // update replaces or adds whole top-level members. A case thus names only what differs, may
  // bring in a key the base lacks, such as USE_FS_SNAPSHOT, and cannot take a key away.
  repo.update(changes);
  return repo;
}

TEST(BackupRun, ResticFileNamesPerPlatform) {
  EXPECT_EQ(restic_binary(Platform::linux), "./quillhold_linux_64");
  EXPECT_EQ(restic_binary(Platform::windows), ".\\quillhold_windows_64.exe");
  EXPECT_EQ(restic_binary(Platform::mac), std::nullopt);
  EXPECT_EQ(restic_binary(Platform::other), std::nullopt);
  const Json repo = record();
  // A platform without a restic file gives nullopt above. Building a command for it must throw
  // instead of passing on an argument list without a program.
  EXPECT_THROW(unlock_command(RepoRecord(repo), Platform::mac), ConfigError);
}

TEST(BackupRun, CommandLinesPerPlatform) {
  const Json document = record();
  const RepoRecord repo(document);
  EXPECT_EQ(unlock_command(repo, Platform::linux),
            (Args{"./quillhold_linux_64", "-r", "s3:host/bucket", "unlock"}));
  EXPECT_EQ(unlock_command(repo, Platform::windows),
            (Args{".\\quillhold_windows_64.exe", "-r", "s3:host/bucket", "unlock"}));
  // On Linux the string form is split as a shell would: quotes hold a path with blanks together
  // and are dropped, so /home "/srv/my data" gives two paths.
  EXPECT_EQ(backup_command(repo, Platform::linux),
            (Args{"./quillhold_linux_64", "backup", "-r", "s3:host/bucket", "--compression", "max",
                  "--json", "/home", "/srv/my data", "--exclude=*.tmp"}));
  // On Windows the same string is cut at every blank and the quotes stay in the pieces, so it
  // gives three arguments. The program name carries no .exe here, unlike in the unlock command
  // above.
  EXPECT_EQ(backup_command(repo, Platform::windows),
            (Args{".\\quillhold_windows_64", "backup", "-r", "s3:host/bucket", "--compression", "max",
                  "--json", "/home", "\"/srv/my", "data\"", "--exclude=*.tmp"}));
}

TEST(BackupRun, ExcludePatternReachesResticWithoutQuotes) {
  // Issue 2: quotes around the pattern reached restic literally, so nothing was excluded.
  const std::pair<const char*, Args> cases[] = {
      {"*.tmp", {"--exclude=*.tmp"}},
      {"/home/*/Cache dir", {"--exclude=/home/*/Cache dir"}},
      {"", {}},
  };
  for (const auto& [pattern, expected] : cases) {
    SCOPED_TRACE(pattern);
    const Json repo = record({{"FILES_TO_BACKUP", "/a"}, {"EXCLUDE_FILES", pattern}});
    Args argv = backup_command(RepoRecord(repo), Platform::linux);
    // Eight arguments come first: the program, backup, -r, the URL, --compression, max, --json and
    // the single path /a. The offset holds only while the record has one path. An empty pattern
    // must leave nothing after it, not a bare --exclude=.
    EXPECT_EQ(Args(argv.begin() + 8, argv.end()), expected);
  }
}

// The list forms take each element as it stands, on both systems; an exclude list gives one
// argument per pattern. USE_FS_SNAPSHOT asks restic for a shadow copy on Windows only.
TEST(BackupRun, ListsAndShadowCopyOnTheCommandLine) {
  struct Case {
    const char* name;
    Json changes;
    Platform platform;
    Args tail;  // the arguments after --json
  };
  // In these braces a list of two strings stays a JSON array, because nlohmann's Json makes an
  // object only when each element is itself a pair that starts with a string.
  const Case cases[] = {
      {"paths with blanks, Linux", {{"FILES_TO_BACKUP", {"/srv/my data", "/home/\"q\""}}},
       Platform::linux, {"/srv/my data", "/home/\"q\"", "--exclude=*.tmp"}},
      {"paths with blanks, Windows",
       {{"FILES_TO_BACKUP", {"C:\\Users\\anna\\OneDrive - Firma", "D:\\"}}}, Platform::windows,
       {"C:\\Users\\anna\\OneDrive - Firma", "D:\\", "--exclude=*.tmp"}},
      {"exclude list in order", {{"FILES_TO_BACKUP", "/a"}, {"EXCLUDE_FILES", {"*.iso", "/a/Cache dir"}}},
       Platform::linux, {"/a", "--exclude=*.iso", "--exclude=/a/Cache dir"}},
      {"empty exclude list", {{"FILES_TO_BACKUP", "/a"}, {"EXCLUDE_FILES", Json::array()}},
       Platform::windows, {"/a"}},
      {"shadow copy on Windows", {{"FILES_TO_BACKUP", "C:\\a"}, {"USE_FS_SNAPSHOT", true}},
       Platform::windows, {"--use-fs-snapshot", "C:\\a", "--exclude=*.tmp"}},
      {"no shadow copy on Linux", {{"FILES_TO_BACKUP", "/a"}, {"USE_FS_SNAPSHOT", true}},
       Platform::linux, {"/a", "--exclude=*.tmp"}},
      {"shadow copy off", {{"FILES_TO_BACKUP", "C:\\a"}, {"USE_FS_SNAPSHOT", false}},
       Platform::windows, {"C:\\a", "--exclude=*.tmp"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Json repo = record(c.changes);
    const Args argv = backup_command(RepoRecord(repo), c.platform);
    // Stops the test before the iterator arithmetic below, which would run past the end of a
    // shorter list.
    ASSERT_GE(argv.size(), 7u);
    // The first seven arguments are the same for each case apart from the program's name. Optional
    // ones therefore belong in the tail, where --use-fs-snapshot comes before the paths.
    EXPECT_EQ(Args(argv.begin(), argv.begin() + 7),
              (Args{c.platform == Platform::windows ? ".\\quillhold_windows_64" : "./quillhold_linux_64",
                    "backup", "-r", "s3:host/bucket", "--compression", "max", "--json"}));
    EXPECT_EQ(Args(argv.begin() + 7, argv.end()), c.tail);
  }
}

TEST(BackupRun, MembersOfTheWrongKindNameRepositoryAndKey) {
  // The kind in each message is the JSON type's name, so 3 is reported as number. The last case
  // has the right kind but an unclosed quote, which cannot be split and gets a message of its own.
  const std::pair<Json, const char*> cases[] = {
      {{{"REPO_URL", nullptr}}, "Repo Büro: REPO_URL muss Text sein, ist aber null"},
      {{{"FILES_TO_BACKUP", 3}}, "Repo Büro: FILES_TO_BACKUP muss Text sein, ist aber number"},
      {{{"EXCLUDE_FILES", nullptr}}, "Repo Büro: EXCLUDE_FILES muss Text sein, ist aber null"},
      {{{"FILES_TO_BACKUP", "'/open"}}, "Repo Büro: FILES_TO_BACKUP kann nicht in Pfade zerlegt werden"},
  };
  for (const auto& [changes, message] : cases) {
    SCOPED_TRACE(message);
    try {
      const Json repo = record(changes);
      backup_command(RepoRecord(repo), Platform::linux);
      // Reached only when nothing was thrown. An exception of another type passes the handler
      // below, and GoogleTest reports it as a failure.
      ADD_FAILURE() << "accepted";
    } catch (const ConfigError& e) {
      EXPECT_STREQ(e.what(), message);
    }
  }
}

TEST(BackupRun, EnvironmentPerBackend) {
  using Env = process::Environment;
  // PATH has to survive in each result, while the service's own RESTIC_PASSWORD has to give way to
  // the record's "pw".
  const Env base = {{"PATH", "/usr/bin"}, {"RESTIC_PASSWORD", "from-service"}};
  const std::pair<const char*, Env> cases[] = {
      {"LOCAL", {{"PATH", "/usr/bin"}, {"RESTIC_PASSWORD", "pw"}, {"RESTIC_PACK_SIZE", "64"}}},
      {"SFTP", {{"PATH", "/usr/bin"}, {"RESTIC_PASSWORD", "pw"}, {"RESTIC_PACK_SIZE", "64"}}},
      {"S3",
       {{"PATH", "/usr/bin"}, {"RESTIC_PASSWORD", "pw"}, {"RESTIC_PACK_SIZE", "64"},
        {"AWS_ACCESS_KEY_ID", "AKID"}, {"AWS_SECRET_ACCESS_KEY", "secret"}}},
      {"REST",
       {{"PATH", "/usr/bin"}, {"RESTIC_PASSWORD", "pw"}, {"RESTIC_PACK_SIZE", "64"},
        {"RESTIC_REST_USERNAME", "ru"}, {"RESTIC_REST_PASSWORD", "rp"}}},
  };
  for (const auto& [backend, expected] : cases) {
    SCOPED_TRACE(backend);
    const Json repo = record({{"REPO_BACKEND", backend}});
    // Whole maps are compared, so a surplus variable fails as well as a missing one: LOCAL and
    // SFTP must carry neither the AWS nor the REST credentials that the record also holds.
    EXPECT_EQ(restic_environment(RepoRecord(repo), base), expected);
  }
  // The number 64 is refused where the text "64" is accepted. The null secret is paired with S3
  // because that backend's environment is the one that carries it.
  for (const Json& changes : {Json{{"RESTIC_PACK_SIZE", 64}},
                              Json{{"REPO_BACKEND", "S3"}, {"AWS_SECRET_ACCESS_KEY", nullptr}}}) {
    SCOPED_TRACE(changes.dump());
    const Json repo = record(changes);
    EXPECT_THROW(restic_environment(RepoRecord(repo), base), ConfigError);
  }
}

}  // namespace
}  // namespace app
