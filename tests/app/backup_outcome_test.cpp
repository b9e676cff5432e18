// Tests of how a backup run ends, as its listeners are told, with the shell stand-in for
// restic in each way of ending that the real restic cannot be made to show at will.
#include "app/backup_run.h"

#include "app/config.h"
#include "support/scratch_dir.h"

#include <gtest/gtest.h>

#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

namespace app {
namespace {

namespace fs = std::filesystem;

const std::string SUMMARY =
    R"({"message_type":"summary","files_new":1,"files_changed":0,"dirs_new":0,)"
    R"("dirs_changed":0,"total_duration":1.5,"snapshot_id":"abcd1234"})";

void write_text(const fs::path& file, const std::string& text) { std::ofstream(file) << text; }

// A scratch directory as the service's working directory, with the stand-in as its restic.
class BackupOutcome : public ::testing::Test {
 protected:
  BackupOutcome() : m_old(fs::current_path()) {
    fs::create_directories(m_dir / "fake/repo");
    fs::copy_file(QUILLHOLD_SOURCE_DIR "/tests/fakes/fake_restic.sh", m_dir / "quillhold_linux_64");
    fs::current_path(m_dir.path());
    setenv("FAKE_RESTIC_DIR", (m_dir / "fake").c_str(), 1);
  }
  ~BackupOutcome() override {
    fs::current_path(m_old);
    unsetenv("FAKE_RESTIC_DIR");
  }

  // restic's output, standard error, exit status and a shell line sourced at its end.
  void play(const std::string& out, const std::string& err, int status,
            const std::string& then = "") {
    write_text(m_dir / "fake/repo/stdout", out);
    write_text(m_dir / "fake/repo/stderr", err);
    write_text(m_dir / "fake/repo/exit", std::to_string(status) + "\n");
    write_text(m_dir / "fake/repo/then", then);
  }

  // Runs a backup; returns what the listener was told, and whether a failure left the run.
  std::pair<std::vector<RunOutcome>, bool> run(const std::string& files = "/data") {
    Json record = {
        {"REPO_NAME", "Büro"},      {"REPO_URL", "repo"},        {"RESTIC_PASSWORD", "geheim-pw"},
        {"RESTIC_PACK_SIZE", "16"}, {"FILES_TO_BACKUP", files},  {"EXCLUDE_FILES", ""},
        {"REPO_BACKEND", "LOCAL"},  {"BACKUP_INTERVAL", 60}};
    std::vector<RunOutcome> told;
    bool escaped = false;
    try {
      backup(
          RepoRecord(record), Platform::linux, [](const RepoRecord&, const Json&, int) {}, false,
          [&told](const RunOutcome& outcome) { told.push_back(outcome); });
    } catch (const std::exception&) {
      escaped = true;
    }
    return {told, escaped};
  }

  test_support::ScratchDir m_dir;
  fs::path m_old;
};

TEST_F(BackupOutcome, EachWayOfEndingIsToldOnceWithStatusAndFailure) {
  struct Case {
    const char* name;
    std::string out, err;
    int status;
    std::string then;
    RunResult result;
    std::optional<int> exit_status;
    const char* failure;  // a part of the failure text; empty: none
    bool escapes;
  };
  const Case cases[] = {
      {"success", SUMMARY + "\n", "", 0, "", RunResult::success, 0, "", false},
      {"incomplete", SUMMARY + "\n", "", 3, "", RunResult::incomplete, 3, "", false},
      {"summary, then status 1", SUMMARY + "\n", "", 1, "", RunResult::failed, 1,
       "restic endete mit Status 1, schwerer Fehler", false},
      {"wrong password", "", "Fatal: wrong password\n", 12, "", RunResult::no_summary, 12,
       "ohne Zusammenfassung (Status 12, falsches Passwort)", false},
      {"missing repository", "", "Fatal: repository does not exist\n", 10, "",
       RunResult::no_summary, 10, "Status 10, Repository existiert nicht", false},
      {"killed", "", "", 0, "kill -9 $$\n", RunResult::killed, -9, "durch Signal 9 beendet", false},
      {"a line that is not an object", "[1]\n", "", 0, "", RunResult::escaped, 0,
       "Der Lauf brach mit einem Fehler ab: Repo Büro: restic hat eine Zeile geschrieben", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    play(c.out, c.err, c.status, c.then);
    auto [told, escaped] = run();
    EXPECT_EQ(escaped, c.escapes);
    ASSERT_EQ(told.size(), 1u);
    EXPECT_EQ(told[0].result, c.result);
    EXPECT_EQ(told[0].exit_status, c.exit_status);
    EXPECT_NE(told[0].failure.find(c.failure), std::string::npos) << told[0].failure;
    EXPECT_EQ(told[0].failure.empty(), std::string(c.failure).empty()) << told[0].failure;
    EXPECT_EQ(told[0].summary.has_value(), c.out == SUMMARY + "\n");
    EXPECT_LE(told[0].started, told[0].ended);
  }
}

TEST_F(BackupOutcome, ResticThatCannotBeStartedIsNotStarted) {
  fs::remove(m_dir / "quillhold_linux_64");
  auto [told, escaped] = run();
  EXPECT_TRUE(escaped) << "the scheduler still reports the failure";
  ASSERT_EQ(told.size(), 1u);
  EXPECT_EQ(told[0].result, RunResult::not_started);
  EXPECT_EQ(told[0].exit_status, std::nullopt);
  EXPECT_NE(told[0].failure.find(") konnte nicht gestartet werden: "), std::string::npos)
      << told[0].failure;
}

TEST_F(BackupOutcome, StandardErrorTailIsRedactedEscapedAndHoldsTheLastTwentyLines) {
  std::string err;
  for (int i = 1; i <= 25; ++i) err += "line " + std::to_string(i) + " geheim-pw\x1b[2K\n";
  play("", err, 1);
  auto [told, escaped] = run();
  ASSERT_EQ(told.size(), 1u);
  const auto& tail = told[0].stderr_tail;
  ASSERT_EQ(tail.size(), STDERR_TAIL_LINES);
  EXPECT_EQ(tail.front().rfind("line 6 ***", 0), 0u) << tail.front();
  EXPECT_EQ(tail.back().rfind("line 25 ***", 0), 0u) << tail.back();
  for (const auto& line : tail) {
    EXPECT_EQ(line.find("geheim"), std::string::npos) << line;
    EXPECT_EQ(line.find('\x1b'), std::string::npos) << line;
  }
}

TEST_F(BackupOutcome, UnreadableFilesComeFromResticsErrorRecordsAtMostFifty) {
  std::string out;
  for (int i = 0; i < 60; ++i)
    out += R"({"message_type":"error","error":{},"during":"archival","item":"/data/f)" +
           std::to_string(i) + "\"}\n";
  play(out + SUMMARY + "\n", "", 3);
  auto [told, escaped] = run();
  ASSERT_EQ(told.size(), 1u);
  EXPECT_EQ(told[0].result, RunResult::incomplete);
  ASSERT_EQ(told[0].unreadable_files.size(), UNREADABLE_FILES_LIMIT);
  EXPECT_EQ(told[0].unreadable_files.front(), "/data/f0");
  EXPECT_EQ(told[0].unreadable_files.back(), "/data/f49");
}

// The source paths that did not exist: those restic says it skipped, and those a check before
// restic starts finds missing (relative ones against the working directory), each once. A
// link to nowhere is there, as restic sees it. The run itself stays a success.
TEST_F(BackupOutcome, MissingPathsComeFromResticsWordsAndACheckBeforeTheRun) {
  fs::create_directories(m_dir / "da");
  fs::create_symlink(m_dir / "nirgends", m_dir / "link");
  const std::string da = (m_dir / "da").string(), weg = (m_dir / "weg").string();
  struct Case {
    const char* name;
    std::string files, err;
    std::vector<std::string> missing;
  };
  const Case cases[] = {
      {"all there", da + " link", "", {}},
      {"found by the check", da + " " + weg + " relativ-weg", "", {weg, "relativ-weg"}},
      {"said by restic", da, da + " does not exist, skipping\n", {da}},
      {"both", weg + " " + da, weg + " does not exist, skipping\n", {weg}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    play(SUMMARY + "\n", c.err, 0);
    auto [told, escaped] = run(c.files);
    ASSERT_EQ(told.size(), 1u);
    EXPECT_EQ(told[0].result, RunResult::success);
    EXPECT_EQ(told[0].missing_paths, c.missing);
    EXPECT_TRUE(told[0].unreadable_files.empty());
  }
}

// Error records on standard error (where restic 0.14 writes them) name their files as those
// on standard output do, each once and with the record's secrets replaced.
TEST_F(BackupOutcome, UnreadableFilesComeFromErrorRecordsOnStandardErrorToo) {
  play(R"({"message_type":"error","error":{},"during":"archival","item":"/data/a"})"
       "\n" + SUMMARY + "\n",
       R"({"message_type":"error","error":{"Op":"open","Path":"/data/geheim-pw","Err":13},)"
       R"("during":"archival","item":"/data/geheim-pw"})" "\n"
       R"({"message_type":"error","error":{"Op":"open","Path":"/data/a","Err":13},)"
       R"("during":"archival","item":"/data/a"})" "\n"
       "Warning: at least one source file could not be read\n",
       3);
  auto [told, escaped] = run();
  ASSERT_EQ(told.size(), 1u);
  EXPECT_EQ(told[0].result, RunResult::incomplete);
  std::vector<std::string> files = told[0].unreadable_files;
  std::sort(files.begin(), files.end());  // the two pipes are read as their data comes
  EXPECT_EQ(files, (std::vector<std::string>{"/data/***", "/data/a"}));
}

}  // namespace
}  // namespace app
