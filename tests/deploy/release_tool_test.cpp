// tests/deploy/release_tool_test.cpp: the release tool as its user runs it, and a client
// following the repository it keeps.
#include "release_archive.h"
#include "support/file_text.h"

#include "scenario.h"
#include "test_server.h"

#include "tuf/client.h"
#include "tuf/error.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <map>

#include <sys/stat.h>

namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// The tests run the built program through the shell, so they judge what a user would see: exit
// status, printed text and the files left in the repository. Only the archive test calls
// release::pack_release directly.
const std::filesystem::path TOOL = std::filesystem::path(QUILLHOLD_BINARY_DIR) / "deploy" /
                                   "quillhold-release";

using test_support::read_file;

// Runs the tool with `args`; returns its standard output and error, and fails the test
// when its exit status is not `status`.
std::string tool(const std::filesystem::path& repo, const std::string& args, int status = 0) {
  // The output file lies beside the repository, not in it, so that listings of the repository
  // before and after a command don't differ by it. Each call overwrites it, so use the returned
  // text, not the file, once another command has run.
  const auto out = repo.parent_path() / "tool.out";
  // `args` goes to the shell as it stands, which lets one string carry several arguments; a caller
  // must quote any value holding a space. `2>&1` has to follow the redirection to the file, or
  // standard error would miss it.
  const std::string command =
      TOOL.string() + " --repo " + repo.string() + " " + args + " > " + out.string() + " 2>&1";
  int result = std::system(command.c_str());
  // system() returns a wait status, not the exit status: on Linux an exit with 2 comes back as
  // 512, and WEXITSTATUS turns it into 2 again. The check doesn't end the test, so the caller
  // still gets the output to compare.
  EXPECT_EQ(WEXITSTATUS(result), status) << command << "\n" << read_file(out);
  return read_file(out);
}

// Makes the smallest install tree the tests publish. `add` refuses a tree without "main", and
// `main_text` makes one release differ from another. The mode 0700 given to main differs on
// purpose from the 0755 that the archive test expects in the listing.
void make_tree(const std::filesystem::path& tree, const std::string& main_text) {
  std::filesystem::create_directories(tree / "lib");
  std::ofstream(tree / "main") << main_text;
  std::filesystem::permissions(tree / "main", std::filesystem::perms::owner_all);
  std::ofstream(tree / "root.json") << "{}";
  std::ofstream(tree / "lib" / "data") << "data";
}

TEST(ReleaseArchive, SameTreeGivesTheSameBytes) {
  tuf_test::ScratchDir scratch;
  make_tree(scratch.path() / "tree", "main 6.1");
  release::pack_release(scratch.path() / "tree", scratch.path() / "a.tar.gz");
  // Other times and modes on disk must not show in the archive.
  std::filesystem::last_write_time(scratch.path() / "tree" / "lib" / "data",
                                   std::filesystem::file_time_type::clock::now());
  // The tree now differs from the first packing only in the time of lib/data, so a time taken over
  // from the disk would make the two archives unequal.
  release::pack_release(scratch.path() / "tree", scratch.path() / "b.tar.gz");
  EXPECT_EQ(read_file(scratch.path() / "a.tar.gz"), read_file(scratch.path() / "b.tar.gz"));
  tuf_test::run_shell("tar -tzvf " + (scratch.path() / "a.tar.gz").string() + " > " +
                      (scratch.path() / "list").string());
  const std::string list = read_file(scratch.path() / "list");
  // On disk main has mode 0700 and belongs to whoever runs the test; the archive must show 0755
  // and owner and group 0 instead, or its bytes would depend on the machine that packed it.
  EXPECT_THAT(list, HasSubstr("-rwxr-xr-x 0/0"));
  // tar prints a space before the name and a line end after it, so this matches only an entry
  // named exactly "main"; "./main" or "tree/main" would fail.
  EXPECT_THAT(list, HasSubstr(" main\n"));
  EXPECT_THAT(list, HasSubstr(" lib/data\n"));
  EXPECT_THAT(list, Not(HasSubstr("tree")));
}

TEST(ReleaseTool, PublishesReleasesThatAClientFindsAndFollowsKeyRotations) {
  tuf_test::ScratchDir scratch;
  const auto repo = scratch.path() / "repo";
  // Both options matter further down: the root threshold of 2 gives the root role two keys, and
  // the timestamp's two days decide which `renew --within` calls find something to sign.
  tool(repo, "init --threshold root=2 --expires timestamp=2");
  make_tree(scratch.path() / "tree", "main 6.1");
  EXPECT_THAT(tool(repo, "add " + (scratch.path() / "tree").string() +
                             " --version 6.1 --change 'Erste Änderung' --change Zweite"),
              HasSubstr("published Quillhold-6.1.tar.gz"));

  // Private keys: mode 0600, in keys/ only, never in any output.
  int key_files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(repo / "keys")) {
    if (entry.path().extension() != ".pem") continue;
    ++key_files;
    struct stat info {};
    ASSERT_EQ(::stat(entry.path().c_str(), &info), 0);
    // The mask drops the file type bits that st_mode also holds, leaving the permissions alone.
    EXPECT_EQ(info.st_mode & 0777, 0600u) << entry.path();
  }
  // The count also proves that the loop above looked at real keys: 2 + 1 + 1 + 1 = 5. With an
  // empty folder its mode checks would pass without testing anything.
  EXPECT_EQ(key_files, 5);  // two root keys, one per other role
  const std::string status = tool(repo, "status");
  EXPECT_THAT(status, HasSubstr("root: version 1"));
  EXPECT_THAT(status, HasSubstr("threshold 2"));
  EXPECT_THAT(status, HasSubstr("release Quillhold-6.1.tar.gz"));
  EXPECT_THAT(status, Not(HasSubstr("PRIVATE")));

  // A client that trusts root version 1 finds and downloads the release.
  tuf_test::TestServer server(repo);
  const auto metadata = scratch.path() / "client" / "metadata";
  const auto targets = scratch.path() / "client" / "targets";
  // Root version 1 is all the client is given to trust. Everything later, the rotated keys
  // included, has to be reached from it through what the server offers.
  tuf::Client::initialize(metadata, repo / "metadata" / "1.root.json");
  // Each call makes a new client on the same metadata folder, so it goes on from what the previous
  // one stored there, as a program started again would.
  auto client = [&] {
    return tuf::Client(metadata, server.url() + "metadata/", server.url() + "targets/", targets);
  };
  {
    auto c = client();
    auto found = c.find_target("Quillhold-6.1.tar.gz");
    ASSERT_TRUE(found);
    // Two plain strings in braces make a JSON array, so this checks the order of the --change
    // texts as well as the umlaut's way through shell and metadata.
    EXPECT_EQ(found->custom["changes"], (tuf_test::Json{"Erste Änderung", "Zweite"}));
    EXPECT_EQ(found->hashes.size(), 2u);
    EXPECT_NO_THROW(c.download_target(*found));
  }

  // Every role's keys rotated, the root's included: the client follows from version 1.
  for (const char* role : {"root", "timestamp", "snapshot", "targets"}) {
    SCOPED_TRACE(role);
    tool(repo, std::string("rotate ") + role);
    auto c = client();
    EXPECT_NO_THROW(c.refresh());
  }
  // The root metadata names the keys of every role, so rotating any role needs a new root version:
  // 1 from init plus four rotations gives 5.
  EXPECT_THAT(read_file(metadata / "root.json"), HasSubstr("\"version\": 5"));
  make_tree(scratch.path() / "tree2", "main 6.2");
  tool(repo, "add " + (scratch.path() / "tree2").string() + " --version 6.2");
  {
    auto c = client();
    // This release was signed after all the rotations, so finding it shows that the client accepts
    // the new keys and not just the new root.
    EXPECT_TRUE(c.find_target("Quillhold-6.2.tar.gz"));
  }

  // Renewing: everything expiring within 3 days (the timestamp, after 2) is signed anew.
  EXPECT_EQ(tool(repo, "renew --within 3"), "renewed timestamp\n");
  // The renewal just before gave the timestamp its two days again, so nothing expires within one
  // day and the command prints nothing.
  EXPECT_EQ(tool(repo, "renew --within 1"), "");
  // 400 days takes in every role. The order matters: the snapshot records the targets version and
  // the timestamp records the snapshot, so each is signed after what it refers to.
  EXPECT_THAT(tool(repo, "renew --within 400"),
              HasSubstr("renewed root\nrenewed targets\nrenewed snapshot\nrenewed timestamp\n"));
  EXPECT_NO_THROW(client().refresh());
}

// status warns while the timestamp has two days or less to live.
TEST(ReleaseTool, StatusWarnsOfATimestampAboutToExpire) {
  struct Case {
    const char* expires;  // init's --expires for the timestamp
    bool warned;
  };
  // The cases lie on both sides of the limit: 2 days still warns, 3 no longer does. Each gets a
  // scratch directory of its own, because init refuses a folder that already holds a repository.
  for (const Case& c : {Case{"timestamp=1", true}, Case{"timestamp=2", true},
                        Case{"timestamp=3", false}, Case{"timestamp=7", false}}) {
    SCOPED_TRACE(c.expires);
    tuf_test::ScratchDir scratch;
    const auto repo = scratch.path() / "repo";
    tool(repo, std::string("init --expires ") + c.expires);
    const std::string status = tool(repo, "status");
    EXPECT_EQ(status.find("WARNING: the timestamp expires within 2 days") != std::string::npos,
              c.warned)
        << status;
  }
}

TEST(ReleaseTool, RefusesWhatItCannotPublish) {
  tuf_test::ScratchDir scratch;
  const auto repo = scratch.path() / "repo";
  tool(repo, "init");
  EXPECT_THAT(tool(repo, "init", 1), HasSubstr("holds a repository already"));
  // The folder exists but is empty, so the refusal is about the absent main and not about an
  // absent folder.
  std::filesystem::create_directories(scratch.path() / "empty");
  EXPECT_THAT(tool(repo, "add " + (scratch.path() / "empty").string() + " --version 6.1", 1),
              HasSubstr("no \"main\""));
  // A good tree, so that the version text is the only thing wrong with the next command.
  make_tree(scratch.path() / "tree", "x");
  EXPECT_THAT(tool(repo, "add " + (scratch.path() / "tree").string() + " --version latest", 1),
              HasSubstr("not a version number"));
  EXPECT_THAT(tool(repo, "rotate mirror", 1), HasSubstr("unknown role"));
  EXPECT_THAT(tool(scratch.path() / "nothing", "status", 1), HasSubstr("cannot read"));
}

// The tool's command line: help and version with status 0 on standard output, a wrong
// command line with status 2 and the usage on standard error, and a repository that is not
// there yet named together with the command that makes it.
TEST(ReleaseTool, FollowsTheCommandLineConventions) {
  tuf_test::ScratchDir scratch;
  const auto repo = scratch.path() / "repo";
  // The folder is made here and must stay empty: the check at the end reads it to show that no
  // refused command, init with a bad option included, left anything behind.
  std::filesystem::create_directories(repo);
  // The commands' own checks of their arguments run on a repository that exists.
  const auto made = scratch.path() / "made";
  tool(made, "init");
  const std::string before = tool(made, "status");
  struct Case {
    std::string args;
    int status;
    std::string first;  // how the output begins
    bool on_made = false;
  } cases[] = {
      {"--help", 0, "usage: quillhold-release"},
      {"-h", 0, "usage: quillhold-release"},
      {"status --help", 0, "usage: quillhold-release"},
      {"--version", 0, "quillhold-release 6.0\n"},
      {"", 2, "quillhold-release: no command\n\nusage: "},
      {"publish", 2, "quillhold-release: unknown command publish\n\nusage: "},
      {"status --verbose x", 2, "quillhold-release: unknown option --verbose\n\nusage: "},
      {"add --version", 2, "quillhold-release: --version needs a value\n\nusage: "},
      {"add --version 6.1", 2, "quillhold-release: add: TREE missing\n\nusage: ", true},
      {"init --threshold root", 2, "quillhold-release: --threshold: ROLE=N expected"},
      {"init --threshold root=two", 2, "quillhold-release: --threshold: a whole number expected"},
      {"renew --within soon", 2, "quillhold-release: --within: a whole number expected", true},
      {"rotate", 2, "quillhold-release: rotate: ROLE missing\n\nusage: ", true},
      {"status", 1,
       "quillhold-release: " + repo.string() + ": cannot read metadata/root.json: no update "
       "repository here yet; create one with: quillhold-release --repo " + repo.string() +
       " init\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    const std::string out = tool(c.on_made ? made : repo, c.args, c.status);
    // rfind with position 0 can match only at the start, so this tests how the output begins; a
    // stray line before the expected text fails it.
    EXPECT_EQ(out.rfind(c.first, 0), 0u) << out;
    // Where the expected beginning reaches the usage, the rest of the usage must be there too.
    // Cases whose expected text stops at the error message are not checked for it.
    if (c.first.find("usage: ") != std::string::npos) {
      for (const char* part : {"init [--threshold", "add TREE --version V", "status", "--repo DIR",
                               "--version", "Example:"})
        EXPECT_THAT(out, HasSubstr(part));
    }
  }
  // Nothing was made or changed by any of them.
  EXPECT_TRUE(std::filesystem::is_empty(repo));
  EXPECT_EQ(tool(made, "status"), before);
}

// Every file below `dir` with its bytes (link targets for links).
std::map<std::string, std::string> contents(const std::filesystem::path& dir) {
  std::map<std::string, std::string> files;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir)) {
    const auto name = entry.path().lexically_relative(dir).string();
    // Links are tested first because is_regular_file() follows them: a link to a file would
    // otherwise be listed with that file's bytes, and a changed target could go unseen.
    if (entry.is_symlink())
      files[name] = "-> " + std::filesystem::read_symlink(entry.path()).string();
    else if (entry.is_regular_file())
      files[name] = read_file(entry.path());
    else
      files[name] = "(directory)";
  }
  return files;
}

// The files that were added, removed or changed between two contents() listings.
std::vector<std::string> changes_between(const std::map<std::string, std::string>& before,
                                         const std::map<std::string, std::string>& after) {
  // For example, {a: 1, b: 2} before and {b: 3, c: 4} after give "b", "c", "a (removed)". An empty
  // result means the same names with the same bytes; times and modes are not compared.
  std::vector<std::string> changed;
  for (const auto& [name, bytes] : after)
    if (auto it = before.find(name); it == before.end() || it->second != bytes)
      changed.push_back(name);
  for (const auto& [name, bytes] : before)
    if (!after.count(name)) changed.push_back(name + " (removed)");
  return changed;
}

TEST(ReleaseTool, RefusesATreeThatClientsWouldNotUnpackBeforeSigningAnything) {
  struct Case {
    std::string name;
    std::function<void(const std::filesystem::path&)> spoil;  // given the tree
    std::string entry;
    std::string reason;
  };
  // A backslash and a colon are ordinary characters in a Linux file name, so the Windows cases
  // make single files or links here; the tool must refuse them for what Windows would read in
  // them.
  const std::vector<Case> cases = {
      {"absolute symlink",
       [](const auto& tree) { std::filesystem::create_symlink("/etc/passwd", tree / "lib" / "pw"); },
       "lib/pw", "symbolic link pointing outside the release"},
      {"climbing symlink",
       [](const auto& tree) { std::filesystem::create_symlink("../..", tree / "up"); },
       "up", "symbolic link pointing outside the release"},
      {"symlink Windows reads as a drive",
       [](const auto& tree) { std::filesystem::create_symlink("C:\\Windows", tree / "win"); },
       "win", "symbolic link pointing outside the release"},
      {"name Windows reads as climbing",
       [](const auto& tree) { std::ofstream(tree / "lib" / "..\\..\\evil") << "x"; },
       "lib/..\\..\\evil", "climbs"},
      {"name Windows reads as a drive",
       [](const auto& tree) { std::ofstream(tree / "C:evil") << "x"; }, "C:evil", "drive"},
      {"reserved device name",
       [](const auto& tree) { std::ofstream(tree / "lib" / "nul.txt") << "x"; }, "lib/nul.txt",
       "reserved device"},
      {"fifo",
       [](const auto& tree) { ASSERT_EQ(::mkfifo((tree / "pipe").c_str(), 0644), 0); }, "pipe",
       "device file, FIFO or socket"},
  };
  tuf_test::ScratchDir scratch;
  const auto repo = scratch.path() / "repo";
  tool(repo, "init");
  // One listing serves all cases, since each refused `add` must leave the repository exactly as
  // init made it.
  const auto before = contents(repo);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto tree = scratch.path() / c.name;
    make_tree(tree, "main 6.1");
    // Spoiling comes after make_tree(), so the tree is complete but for one bad entry and the
    // refusal can't be about a missing main.
    c.spoil(tree);
    // The tree is named after the case and so holds spaces; without the single quotes the shell
    // would split its path into several arguments.
    const std::string output = tool(repo, "add '" + tree.string() + "' --version 6.1", 1);
    EXPECT_THAT(output, HasSubstr("entry \"" + c.entry + "\""));
    EXPECT_THAT(output, HasSubstr(c.reason));
    EXPECT_THAT(output, Not(HasSubstr("published")));
    EXPECT_THAT(changes_between(before, contents(repo)), ::testing::IsEmpty());
  }
}

TEST(ReleaseTool, ACommandThatFailsChangesNothingAndLeavesNothingToPublishLater) {
  struct Case {
    std::string command;  // TREE stands for a good install tree
    std::string missing_key;
  };
  // The key taken away is often not that of the role the command is about: `rotate targets` fails
  // for want of the snapshot key. A command must therefore find out that it can't sign everything
  // before it writes anything.
  const std::vector<Case> cases = {
      {"add TREE --version 6.1", "snapshot"},
      {"add TREE --version 6.1", "timestamp"},
      {"add TREE --version 6.1", "targets"},
      {"sign", "timestamp"},
      {"renew --within 400", "timestamp"},
      {"rotate targets", "snapshot"},
      {"rotate timestamp", "snapshot"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command + " without the " + c.missing_key + " key");
    tuf_test::ScratchDir scratch;
    const auto repo = scratch.path() / "repo";
    const auto tree = scratch.path() / "tree";
    tool(repo, "init");
    make_tree(tree, "main 6.1");
    const auto key = repo / "keys" / (c.missing_key + "-1.pem");
    std::filesystem::rename(key, scratch.path() / "aside.pem");
    // Listed after the key was moved away; otherwise the moved key itself would show up as a
    // removed file.
    const auto before = contents(repo);
    std::string command = c.command;
    if (auto at = command.find("TREE"); at != std::string::npos) command.replace(at, 4, tree.string());
    EXPECT_THAT(tool(repo, command, 1), HasSubstr("no private key for role " + c.missing_key));
    EXPECT_THAT(changes_between(before, contents(repo)), ::testing::IsEmpty());

    // With the key back, a later signing publishes no half of the failed command.
    std::filesystem::rename(scratch.path() / "aside.pem", key);
    // This signing succeeds, so new files are allowed from here on. What must not appear is the
    // release or a raised root or targets version, which would be remains of the failed command.
    tool(repo, "sign");
    const std::string status = tool(repo, "status");
    EXPECT_THAT(status, Not(HasSubstr("Quillhold-6.1")));
    // The comma ends the number, so that version 10 or higher can't pass for version 1.
    EXPECT_THAT(status, HasSubstr("root: version 1,"));
    EXPECT_THAT(status, HasSubstr("targets: version 1,"));
  }
}

TEST(ReleaseTool, PublishesAndWidensAStagedRolloutInTheSignedMetadata) {
  tuf_test::ScratchDir scratch;
  const auto repo = scratch.path() / "repo";
  tool(repo, "init");
  make_tree(scratch.path() / "tree", "main 6.1");
  tool(repo, "add " + (scratch.path() / "tree").string() +
                 " --version 6.1 --change Neu --rollout 10");
  tuf_test::TestServer server(repo);
  const auto metadata = scratch.path() / "client" / "metadata";
  tuf::Client::initialize(metadata, repo / "metadata" / "1.root.json");
  // Reads the release's custom data as a client sees it, with a new client each time so that the
  // latest metadata is fetched. A release not found gives a null value, which fails the
  // comparisons below.
  auto custom = [&] {
    tuf::Client c(metadata, server.url() + "metadata/", server.url() + "targets/",
                  scratch.path() / "client" / "targets");
    auto found = c.find_target("Quillhold-6.1.tar.gz");
    return found ? found->custom : tuf_test::Json();
  };
  // Pairs that begin with a string make a JSON object, while {"Neu"} stays an array of one. The
  // whole object is compared, so an unexpected further field fails too.
  EXPECT_EQ(custom(), (tuf_test::Json{{"changes", {"Neu"}}, {"rollout_percent", 10}}));
  EXPECT_THAT(tool(repo, "status"), HasSubstr("Quillhold-6.1.tar.gz: "));
  EXPECT_THAT(tool(repo, "status"), HasSubstr("rolled out to 10%"));

  EXPECT_EQ(tool(repo, "rollout 6.1 50"), "rolled out Quillhold-6.1.tar.gz to 50%\n");
  EXPECT_EQ(custom(), (tuf_test::Json{{"changes", {"Neu"}}, {"rollout_percent", 50}}));
  tool(repo, "rollout 6.1 0");
  // 0 is a valid share: the release stays in the metadata with the number 0, not with the field
  // left out.
  EXPECT_EQ(custom()["rollout_percent"], 0);

  // Shares that clients would offer to no installation, and a release that is not there,
  // change nothing.
  const auto before = contents(repo);
  // A missing operand is a wrong command line (status 2); the rest fail as commands (1).
  struct Refused {
    std::string command, error;
    int status = 1;
  };
  // The values lie just outside what is allowed: 101 is one too many, 0100 has a leading zero, and
  // the quotes around '50 ' keep its blank through the shell. -1 must be taken as a percentage,
  // not as an unknown option, hence status 1.
  const std::vector<Refused> refused = {
      {"rollout 6.1 150", "not a whole number from 0 to 100"},
      {"rollout 6.1 -1", "not a whole number from 0 to 100"},
      {"rollout 6.1 5.5", "not a whole number from 0 to 100"},
      {"rollout 6.1 '50 '", "not a whole number from 0 to 100"},
      {"rollout 6.1 0100", "not a whole number from 0 to 100"},
      {"rollout 6.1", "PERCENT missing", 2},
      {"rollout 6.2 50", "no published release Quillhold-6.2.tar.gz"},
      {"add " + (scratch.path() / "tree").string() + " --version 6.2 --rollout 101",
       "not a whole number from 0 to 100"},
      {"add " + (scratch.path() / "tree").string() + " --version 6.2 --rollout ten",
       "not a whole number from 0 to 100"},
  };
  // The names bind to Refused's fields in the order they are declared, so reordering the struct
  // would change what they mean here.
  for (const auto& [command, error, status] : refused) {
    SCOPED_TRACE(command);
    EXPECT_THAT(tool(repo, command, status), HasSubstr(error));
    EXPECT_THAT(changes_between(before, contents(repo)), ::testing::IsEmpty());
  }
}

}  // namespace
