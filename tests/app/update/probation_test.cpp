// tests/app/update/probation_test.cpp: the probation record, the verdict on a start, the kept tree
// and the end of a probation (this test build is version 6.0).
#include "app/update/probation.h"

#include "lockfile/lockfile.h"
#include "support/scratch_dir.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <thread>

namespace app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::system_clock;

void write(const fs::path& file, const std::string& text) {
  fs::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary) << text;
}

std::string read(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// A Linux-like layout in a scratch directory: the update cache inside the install directory.
struct Layout {
  test_support::ScratchDir scratch;
  Settings s;
  Layout() {
    s.INSTALL_DIR = scratch / "opt" / "Quillhold";
    s.UPDATE_CACHE_DIR = s.INSTALL_DIR / "update_cache";
    fs::create_directories(s.UPDATE_CACHE_DIR);
    write(s.INSTALL_DIR / "main", "6.0");
    write(s.INSTALL_DIR / "root.json", "{}");
    write(s.INSTALL_DIR / "lib" / "plugin.so", "lib");
    write(s.INSTALL_DIR / "update_and_restart.sh", "script");
    write(s.INSTALL_DIR / "install.log", "log");
    write(s.UPDATE_CACHE_DIR / "targets" / "Quillhold-6.1.tar.gz", "archive");
  }
  fs::path record() const { return s.UPDATE_CACHE_DIR / PROBATION_FILE_NAME; }
  fs::path kept() const { return s.UPDATE_CACHE_DIR / KEPT_TREE_NAME; }
};

TEST(Probation, StartVerdictFollowsTheRecord) {
  const auto now = Clock::now();
  auto record = [&](std::string to, long long starts, Clock::duration ago) {
    return std::optional<ProbationRecord>(ProbationRecord{"5.9", std::move(to), now - ago, starts});
  };
  const struct {
    const char* name;
    std::optional<ProbationRecord> record;
    StartVerdict verdict;
  } cases[] = {
      {"no record", std::nullopt, StartVerdict::none},
      {"first start", record("6.0", 1, 1min), StartVerdict::first_start},
      {"second start", record("6.0", 2, 1min), StartVerdict::on_probation},
      {"third start", record("6.0", 3, 2min), StartVerdict::revert},
      {"a revert that failed", record("6.0", 5, 3min), StartVerdict::revert},
      {"time passed", record("6.0", 2, PROBATION_PERIOD), StartVerdict::over},
      {"third start after the time", record("6.0", 3, PROBATION_PERIOD + 1s), StartVerdict::over},
      {"clock set back", record("6.0", 2, -2h), StartVerdict::on_probation},
      {"another version's record", record("6.1", 1, 1min), StartVerdict::over},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(judge_start(c.record, "6.0", now), c.verdict);
  }
}

TEST(Probation, RecordRoundTripsAndABadOneNamesItsFile) {
  test_support::ScratchDir scratch;
  const fs::path file = scratch / "probation.json";
  EXPECT_FALSE(read_probation(file));
  const ProbationRecord written{"6.0", "6.1", Clock::time_point(1767225600s), 2};
  write_probation(file, written);
  const auto back = read_probation(file);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->from, "6.0");
  EXPECT_EQ(back->to, "6.1");
  EXPECT_EQ(back->at, written.at);
  EXPECT_EQ(back->starts, 2);
  EXPECT_FALSE(back->clean_stop);
  ProbationRecord stopped = written;
  stopped.clean_stop = true;
  write_probation(file, stopped);
  EXPECT_TRUE(read_probation(file)->clean_stop);
  for (const char* text : {"", "[]", R"({"from": "6.0", "to": "6.1", "time": "x", "starts": 1})",
                           R"({"from": "6.0", "time": 1, "starts": 1})"}) {
    SCOPED_TRACE(text);
    write(file, text);
    try {
      read_probation(file);
      ADD_FAILURE() << "no failure";
    } catch (const std::runtime_error& error) {
      EXPECT_NE(std::string(error.what()).find(file.string()), std::string::npos) << error.what();
    }
  }
}

TEST(Probation, KeptTreeLeavesOutTheCacheTheScriptAndTheLog) {
  Layout l;
  write(l.kept() / "stale", "from an earlier update");
  const auto now = Clock::time_point(1767225600s);
  keep_installed_tree(l.s, "6.1", now);
  EXPECT_EQ(read(l.kept() / "main"), "6.0");
  EXPECT_EQ(read(l.kept() / "root.json"), "{}");
  EXPECT_EQ(read(l.kept() / "lib" / "plugin.so"), "lib");
  for (const char* left_out : {"update_cache", "update_and_restart.sh", "install.log", "stale"}) {
    SCOPED_TRACE(left_out);
    EXPECT_FALSE(fs::exists(l.kept() / left_out));
  }
  EXPECT_FALSE(fs::exists(l.s.UPDATE_CACHE_DIR / "kept.partial"));
  const auto record = read_probation(l.record());
  ASSERT_TRUE(record);
  EXPECT_EQ(record->from, "6.0");
  EXPECT_EQ(record->to, "6.1");
  EXPECT_EQ(record->at, now);
  EXPECT_EQ(record->starts, 0);
}

TEST(Probation, CacheApartFromTheInstallDirectoryIsNoEntryToLeaveOut) {
  Settings windows_like;
  windows_like.INSTALL_DIR = "/programs/Quillhold";
  windows_like.UPDATE_CACHE_DIR = "/data/Quillhold/update_cache";
  EXPECT_EQ(entries_not_kept(windows_like),
            (std::vector<fs::path>{"update_and_restart.sh", "install.log"}));
  Settings linux_like;
  linux_like.INSTALL_DIR = "/opt/Quillhold";
  linux_like.UPDATE_CACHE_DIR = "/opt/Quillhold/update_cache";
  EXPECT_EQ(entries_not_kept(linux_like),
            (std::vector<fs::path>{"update_and_restart.sh", "install.log", "update_cache"}));
}

TEST(Probation, InstallerThatFailsLeavesNothingOnProbation) {
  Layout l;
  EXPECT_THROW(install_on_probation(l.s, "6.1", [] { throw std::runtime_error("kein Skript"); }),
               std::runtime_error);
  EXPECT_FALSE(fs::exists(l.record()));
  EXPECT_FALSE(fs::exists(l.kept()));
  // Installed as far as the installer: the record and the copy are there when it runs.
  bool saw = false;
  install_on_probation(l.s, "6.1",
                       [&] { saw = fs::exists(l.record()) && fs::exists(l.kept() / "main"); });
  EXPECT_TRUE(saw);
}

TEST(Probation, EndRemovesOnlyTheRunningVersionsProbation) {
  Layout l;
  // Another installation's record (6.0 replaced by 6.1) is not 6.0's to end.
  keep_installed_tree(l.s, "6.1", Clock::now());
  EXPECT_TRUE(end_probation(l.s));
  EXPECT_TRUE(fs::exists(l.record()));
  EXPECT_TRUE(fs::exists(l.kept()));
  // 6.0 on probation: while an update check holds the lock nothing is touched.
  write_probation(l.record(), {"5.9", "6.0", Clock::now(), 1});
  {
    auto lock = lockfile::Lock::try_acquire(l.s.UPDATE_CACHE_DIR / "update.lock");
    ASSERT_TRUE(lock);
    EXPECT_FALSE(end_probation(l.s));
    EXPECT_TRUE(fs::exists(l.record()));
    EXPECT_TRUE(fs::exists(l.kept()));
  }
  EXPECT_TRUE(end_probation(l.s));
  EXPECT_FALSE(fs::exists(l.record()));
  EXPECT_FALSE(fs::exists(l.kept()));
  EXPECT_TRUE(fs::exists(l.s.UPDATE_CACHE_DIR / "targets" / "Quillhold-6.1.tar.gz"));
}

// An update check that holds the lock when the first backup ends: the end waits for it
// rather than being lost (a service killed twice afterwards would take the good version back).
TEST(Probation, EndWaitsForAnUpdateCheckThatHoldsTheLock) {
  Layout l;
  write_probation(l.record(), {"5.9", "6.0", Clock::now(), 1});
  auto lock = lockfile::Lock::try_acquire(l.s.UPDATE_CACHE_DIR / "update.lock");
  ASSERT_TRUE(lock);
  // A stop of the service gives up the wait; the probation stays.
  EXPECT_FALSE(end_probation(l.s, 10min, [] { return true; }));
  EXPECT_TRUE(fs::exists(l.record()));
  std::thread check([&lock] {
    std::this_thread::sleep_for(4 * PROBATION_LOCK_POLL);
    lock.reset();
  });
  EXPECT_TRUE(end_probation(l.s, 10min));
  check.join();
  EXPECT_FALSE(fs::exists(l.record()));
  EXPECT_FALSE(fs::exists(l.kept()));
}

// A clean stop (systemctl restart, a reboot) is noted, and the start after it does not count;
// a start after an end the service did not choose does.
TEST(Probation, StartAfterACleanStopDoesNotCount) {
  Layout l;
  write_probation(l.record(), {"5.9", "6.0", Clock::now(), 1});
  note_clean_stop(l.s);
  auto record = read_probation(l.record());
  ASSERT_TRUE(record);
  EXPECT_TRUE(record->clean_stop);
  EXPECT_EQ(record->starts, 1);
  for (int stop = 0; stop < 3; ++stop) {
    SCOPED_TRACE(stop);
    record = counted_start(*record);
    EXPECT_FALSE(record->clean_stop);
    EXPECT_EQ(record->starts, 1);
    record->clean_stop = true;
  }
  record->clean_stop = false;
  record = counted_start(*record);
  EXPECT_EQ(record->starts, 2);
  // Another version's record, and no record at all, are left as they are.
  write_probation(l.record(), {"6.0", "6.1", Clock::now(), 1});
  note_clean_stop(l.s);
  EXPECT_FALSE(read_probation(l.record())->clean_stop);
  fs::remove(l.record());
  note_clean_stop(l.s);
  EXPECT_FALSE(fs::exists(l.record()));
}

TEST(Probation, OnlyAServiceRunCountsAStart) {
  const struct {
    std::vector<std::string> args;
    bool counts;
  } cases[] = {
      {{}, true},
      {{"egal", "was"}, true},
      {{"--self-test"}, false},
      {{"--version"}, false},
      // Ignored arguments start the service, and such a start counts.
      {{"--help"}, true},
      {{"x", "-h"}, true},
      {{"--self-test", "extra"}, true},
  };
  for (const auto& c : cases) {
    std::string shown;
    for (const auto& arg : c.args) shown += "[" + arg + "]";
    SCOPED_TRACE(shown.empty() ? "(none)" : shown);
    EXPECT_EQ(is_service_start(c.args), c.counts);
  }
}

TEST(Probation, StartOfAVersionNotOnProbationChangesNothing) {
  test_support::ScratchDir scratch;
  const fs::path file = scratch / "probation.json";
  write_probation(file, {"6.0", "6.1", Clock::now(), 0});
  Settings s;
  s.UPDATE_CACHE_DIR = scratch.path();
  s.INSTALL_DIR = scratch / "install";
  // 6.0 runs again (reverted, or 6.1 never took effect): the record is dropped at start-up.
  EXPECT_FALSE(probation_at_startup(s, Clock::now()));
  EXPECT_FALSE(fs::exists(file));
}

}  // namespace
}  // namespace app
