// tests/tuf/cli_test.cpp: the quillhold-tuf command line: forms, exit status, one-line errors.
#include "scenario.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <fstream>

namespace {

using tuf_test::Scenario;
using ::testing::HasSubstr;

// Runs the built quillhold-tuf binary through the shell and checks its exit status, its standard
// error and, for help and version, its standard output. run_cli() sends both streams to files and
// reads the error text back; run_cli_stdout() wraps it to keep the output as well. One test walks
// init, refresh and download over a shared metadata directory, where each step builds on the one
// before. The other two run tables of command lines.
struct Outcome {
  int status;
  std::string stderr_text;
};

// `args` goes into the command unquoted, so the shell splits it at blanks and a path in it must
// hold no blank or shell character. Each call overwrites stderr.txt, which is why the text is read
// back before returning. A status of -1 means the command did not exit normally, and matches no
// status a test expects.
Outcome run_cli(const tuf_test::ScratchDir& dir, const std::string& args,
                const std::string& stdout_file = "/dev/null") {
  const std::filesystem::path err = dir.path() / "stderr.txt";
  const std::string command = std::string(QUILLHOLD_BINARY_DIR) + "/src/tuf/quillhold-tuf " +
                              args + " >'" + stdout_file + "' 2>'" + err.string() + "'";
  int raw = std::system(command.c_str());
  std::ifstream in(err);
  std::string text(std::istreambuf_iterator<char>(in), {});
  return {WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, text};
}

TEST(Cli, RunsTheThreeFormsAgainstAStaticServer) {
  Scenario s;
  s.repo.add_target("one.txt", "1");
  s.repo.add_target("dir/two.txt", "22");
  // In TUF the snapshot records the version of the targets metadata and the timestamp that of the
  // snapshot, so a change to the targets is carried up in this order before it is published.
  s.repo.bump("targets");
  s.repo.bump("snapshot");
  s.repo.bump("timestamp");
  s.repo.publish();
  tuf_test::ScratchDir work;
  const std::string meta = (work.path() / "meta").string();
  const std::string targets = (work.path() / "targets").string();
  // This base URL is passed without a closing slash and the target one with it; the download below
  // has to work with both.
  const std::string meta_url = s.server->url() + "metadata";
  const std::string target_url = s.server->url() + "targets/";
  const std::string root = (s.repo.metadata_dir() / "1.root.json").string();

  EXPECT_EQ(run_cli(work, "--metadata-dir " + meta + " init " + root).status, 0);
  EXPECT_EQ(run_cli(work, "--metadata-dir " + meta + " --metadata-url " + meta_url +
                              " refresh").status, 0);
  // The options come in mixed order and --target-name appears twice, so one run must fetch both
  // files.
  Outcome download = run_cli(work, "--target-name one.txt --target-dir " + targets +
                                       " --metadata-url " + meta_url + " --target-base-url " +
                                       target_url + " --target-name dir/two.txt" +
                                       " --metadata-dir " + meta + " download");
  EXPECT_EQ(download.status, 0) << download.stderr_text;
  EXPECT_TRUE(std::filesystem::exists(work.path() / "targets" / "one.txt"));
  // The slash in the target name becomes %2F, so dir/two.txt is one file directly in the target
  // directory, not a file in a subdirectory.
  EXPECT_TRUE(std::filesystem::exists(work.path() / "targets" / "dir%2Ftwo.txt"));

  Outcome missing = run_cli(work, "--metadata-dir " + meta + " --metadata-url " + meta_url +
                                      " --target-name nope --target-base-url " + target_url +
                                      " --target-dir " + targets + " download");
  EXPECT_EQ(missing.status, 1);
  EXPECT_THAT(missing.stderr_text, HasSubstr("\"nope\": no role lists it"));
}

Outcome run_cli_stdout(const tuf_test::ScratchDir& dir, const std::string& args,
                       std::string& out_text) {
  const std::filesystem::path out = dir.path() / "stdout.txt";
  Outcome outcome = run_cli(dir, args, out.string());
  std::ifstream in(out);
  out_text.assign(std::istreambuf_iterator<char>(in), {});
  return outcome;
}

// A command that fails ends with status 1 and one line; a command line that is wrong ends
// with status 2, its fault on the first line and the usage after it.
TEST(Cli, FailuresExitOneAndWrongCommandLinesExitTwoWithTheUsage) {
  tuf_test::ScratchDir work;
  // The temporary stream is closed at the end of this statement, so the file is complete before a
  // command reads it. It is valid JSON but no root metadata, so init fails with 1, not 2.
  std::ofstream(work.path() / "bad-root.json") << "{\"signed\": 1}";
  const std::string meta = (work.path() / "meta").string();
  const std::pair<std::string, int> cases[] = {
      {"", 2},
      {"refresh", 2},
      {"--metadata-dir " + meta + " refresh", 2},
      {"--metadata-dir " + meta + " --metadata-url http://127.0.0.1:9/ refresh", 1},
      {"--metadata-dir " + meta + " init", 2},
      {"--metadata-dir " + meta + " init " + (work.path() / "bad-root.json").string(), 1},
      {"--metadata-dir " + meta + " init /nonexistent/root.json", 1},
      {"--metadata-dir " + meta + " --metadata-url http://x/ download", 2},
      {"--metadata-dir " + meta + " --bogus 1 refresh", 2},
      {"--metadata-dir " + meta + " --metadata-url http://x/ refresh extra", 2},
      {"--metadata-dir " + meta + " --metadata-url", 2},
      {"--metadata-dir " + meta + " frobnicate", 2},
  };
  for (const auto& [args, status] : cases) {
    SCOPED_TRACE(args);
    Outcome outcome = run_cli(work, args);
    EXPECT_EQ(outcome.status, status);
    // Empty text must stop here: find() would give npos and size() - 1 would wrap to the same
    // value, so the one-line check below would pass.
    ASSERT_FALSE(outcome.stderr_text.empty());
    std::size_t first_line_end = outcome.stderr_text.find('\n');
    if (status == 1) {
      // The first line feed must be the last character: "ab\n" gives 2 and 3 - 1, while "a\nb\n"
      // gives 1 and 3.
      EXPECT_EQ(first_line_end, outcome.stderr_text.size() - 1);
    } else {
      EXPECT_EQ(outcome.stderr_text.rfind("quillhold-tuf: ", 0), 0u) << outcome.stderr_text;
      // The substring starts at the first line's own feed, so the two feeds before "usage" demand
      // an empty line between.
      EXPECT_THAT(outcome.stderr_text.substr(first_line_end),
                  HasSubstr("\n\nusage: quillhold-tuf [options] COMMAND\n"));
    }
  }
}

// --help and -h anywhere show the usage (commands, options, an example) on standard output;
// --version the version. Both end with status 0 and do nothing else.
TEST(Cli, AnswersHelpAndVersion) {
  tuf_test::ScratchDir work;
  // The third case has no --metadata-url, which alone makes refresh end with 2, so it shows that
  // --help wins over that check.
  const std::pair<std::string, std::string> cases[] = {
      {"--help", "usage: quillhold-tuf"},
      {"-h", "usage: quillhold-tuf"},
      {"--metadata-dir " + (work.path() / "m").string() + " refresh --help", "usage: quillhold-tuf"},
      {"--version", "quillhold-tuf 6.0\n"},
  };
  for (const auto& [args, expected] : cases) {
    SCOPED_TRACE(args);
    std::string out;
    Outcome outcome = run_cli_stdout(work, args, out);
    EXPECT_EQ(outcome.status, 0);
    EXPECT_EQ(outcome.stderr_text, "");
    // rfind() from position 0 can match only at the start, so this tests for a prefix.
    EXPECT_EQ(out.rfind(expected, 0), 0u) << out;
    if (args != "--version") {
      for (const char* part : {"init TRUSTED_ROOT_FILE", "refresh", "download", "--metadata-dir",
                               "--target-name", "Example:"})
        EXPECT_THAT(out, HasSubstr(part));
    }
  }
  // The third case named this directory; its absence shows that refresh left nothing there.
  EXPECT_FALSE(std::filesystem::exists(work.path() / "m"));
}

}  // namespace
