// tests/tuf/cli_test.cpp: the quillhold-tuf command line: forms, exit status, one-line errors.
#include "scenario.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <fstream>

namespace {

using tuf_test::Scenario;
using ::testing::HasSubstr;

struct Outcome {
  // The program's exit code, or -1 when it did not exit normally, for instance because a signal
  // ended it.
  int status;
  std::string stderr_text;
};

// Runs the program through the shell and collects what it wrote to stderr. The arguments are
// pasted in unquoted, so the shell splits them at spaces and a path among them must not contain
// one. Each call overwrites the same stderr.txt, which is why the text is read before returning.
Outcome run_cli(const tuf_test::ScratchDir& dir, const std::string& args) {
  const std::filesystem::path err = dir.path() / "stderr.txt";
  const std::string command = std::string(QUILLHOLD_BINARY_DIR) + "/src/tuf/quillhold-tuf " +
                              args + " >/dev/null 2>'" + err.string() + "'";
  // std::system returns a wait status rather than the exit code, so it has to be unpacked with the
  // W macros below.
  int raw = std::system(command.c_str());
  std::ifstream in(err);
  std::string text(std::istreambuf_iterator<char>(in), {});
  return {WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, text};
}

TEST(Cli, RunsTheThreeFormsAgainstAStaticServer) {
  Scenario s;
  s.repo.add_target("one.txt", "1");
  s.repo.add_target("dir/two.txt", "22");
  s.repo.bump("targets");
  s.repo.bump("snapshot");
  s.repo.bump("timestamp");
  s.repo.publish();
  tuf_test::ScratchDir work;
  const std::string meta = (work.path() / "meta").string();
  const std::string targets = (work.path() / "targets").string();
  const std::string meta_url = s.server->url() + "metadata";
  const std::string target_url = s.server->url() + "targets/";
  const std::string root = (s.repo.metadata_dir() / "1.root.json").string();

  EXPECT_EQ(run_cli(work, "--metadata-dir " + meta + " init " + root).status, 0);
  EXPECT_EQ(run_cli(work, "--metadata-dir " + meta + " --metadata-url " + meta_url +
                              " refresh").status, 0);
  // The options are deliberately mixed up: --target-name appears twice with others in between, so
  // both names must be collected, whatever their position.
  Outcome download = run_cli(work, "--target-name one.txt --target-dir " + targets +
                                       " --metadata-url " + meta_url + " --target-base-url " +
                                       target_url + " --target-name dir/two.txt" +
                                       " --metadata-dir " + meta + " download");
  EXPECT_EQ(download.status, 0) << download.stderr_text;
  EXPECT_TRUE(std::filesystem::exists(work.path() / "targets" / "one.txt"));
  // The slash of the target name becomes %2F, which keeps the target directory flat.
  EXPECT_TRUE(std::filesystem::exists(work.path() / "targets" / "dir%2Ftwo.txt"));

  Outcome missing = run_cli(work, "--metadata-dir " + meta + " --metadata-url " + meta_url +
                                      " --target-name nope --target-base-url " + target_url +
                                      " --target-dir " + targets + " download");
  EXPECT_EQ(missing.status, 1);
  EXPECT_THAT(missing.stderr_text, HasSubstr("\"nope\": no role lists it"));
}

TEST(Cli, FailsWithStatusOneAndOneLine) {
  tuf_test::ScratchDir work;
  // Well-formed JSON that is not a root role, so init has to fail on the content and not on the
  // syntax.
  std::ofstream(work.path() / "bad-root.json") << "{\"signed\": 1}";
  const std::string meta = (work.path() / "meta").string();
  const std::string cases[] = {
      "",
      "refresh",
      "--metadata-dir " + meta + " refresh",
      "--metadata-dir " + meta + " --metadata-url http://127.0.0.1:9/ refresh",
      "--metadata-dir " + meta + " init",
      "--metadata-dir " + meta + " init " + (work.path() / "bad-root.json").string(),
      "--metadata-dir " + meta + " init /nonexistent/root.json",
      "--metadata-dir " + meta + " --metadata-url http://x/ download",
      "--metadata-dir " + meta + " --bogus 1 refresh",
      "--metadata-dir " + meta + " --metadata-url http://x/ refresh extra",
      "--metadata-dir " + meta + " --metadata-url",
      "--metadata-dir " + meta + " frobnicate",
  };
  for (const std::string& args : cases) {
    SCOPED_TRACE(args);
    Outcome outcome = run_cli(work, args);
    EXPECT_EQ(outcome.status, 1);
    // This has to stop the case: for an empty text both find() and size() - 1 below would give
    // npos and the comparison would pass.
    ASSERT_FALSE(outcome.stderr_text.empty());
    // The first newline must also be the last character. For "bad\n" both sides are 3; a second
    // line would put the first newline earlier.
    EXPECT_EQ(outcome.stderr_text.find('\n'), outcome.stderr_text.size() - 1);
  }
}

}  // namespace
