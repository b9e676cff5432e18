// Tests of the owner of the records' health: its state file keeps what it does not know, its
// subscribers are told without its lock, and runs, the alarm and the status files' rewrites
// may meet at any moment.
#include "app/monitor/health.h"

#include "app/monitor/status_export.h"
#include "app/state_store.h"
#include "scheduler/manual_time.h"
#include "support/scratch_dir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <fstream>
#include <iterator>
#include <mutex>
#include <thread>

namespace app {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

Json read_json(const fs::path& file) {
  std::ifstream in(file);
  return Json::parse(std::string{std::istreambuf_iterator<char>(in), {}});
}

Json local_record(const std::string& name) {
  return {{"REPO_NAME", name},       {"REPO_URL", "/srv/" + name}, {"RESTIC_PASSWORD", "pw"},
          {"FILES_TO_BACKUP", "/d"}, {"REPO_BACKEND", "LOCAL"},    {"BACKUP_INTERVAL", 60}};
}

RunOutcome success(TimePoint ended) {
  RunOutcome o;
  o.result = RunResult::success;
  o.exit_status = 0;
  o.started = o.ended = ended;
  return o;
}

const TimePoint WALL_START = TimePoint(std::chrono::hours(24 * 365 * 57));

// Another part of the service (the repository care) writes its members into the same store
// while the health runs, and an entry of a record the health has not watched yet: the health's
// next rewrite keeps them, and a start with such an entry reads it as a record not yet
// watched, not as a file that cannot be read.
TEST(HealthStateFile, MembersAnotherPartWritesMeanwhileSurviveTheRewrite) {
  test_support::ScratchDir dir;
  const Json config = {{"ALERTS", Json::object()},
                       {"REPOSITORIES", {local_record("A"), local_record("B")}}};
  const Records records = configured_records(config);
  const RepoKey other = state_key(1, records[1].repo);
  {
    auto store = std::make_shared<StateStore>(dir / "state.json");
    store->change([&](Json& document) { entry_of(document, other)["last_forget"] = 7; });
    Health health(config, records, {}, std::make_shared<StateFile>(store),
                  std::make_shared<scheduler::ManualTime>(), [] { return WALL_START; });
    store->change([&](Json& document) {
      entry_of(document, state_key(0, records[0].repo))["last_forget"] = 42;
      document["care"] = 1;
    });
    health.run_ended(0, records[0].repo, success(WALL_START));
  }
  const Json file = read_json(dir / "state.json");
  EXPECT_EQ(file["care"], 1);
  ASSERT_EQ(file["repositories"].size(), 2u) << file.dump(2);
  for (const Json& entry : file["repositories"]) {
    SCOPED_TRACE(entry.dump());
    const bool ran = entry["index"] == 0;
    EXPECT_EQ(entry["last_forget"], ran ? 42 : 7);
    EXPECT_TRUE(entry.contains("watched_since"));
    EXPECT_EQ(entry["last_success"], ran ? Json(unix_seconds(WALL_START)) : Json());
  }
}

// Another part of the service, or a newer version, keeps facts of its own in the state file:
// a rewrite keeps the members of each entry and of the file that this code does not know,
// for entries of this start and for an older file's entry taken over alike.
TEST(HealthStateFile, RewriteKeepsTheMembersItDoesNotKnow) {
  test_support::ScratchDir dir;
  const Json config = {{"ALERTS", Json::object()},
                       {"REPOSITORIES", {local_record("A"), local_record("B")}}};
  const Json known_entry = {{"REPO_URL", "/srv/A"},      {"REPO_NAME", "A"},
                            {"index", 0},                {"FILES_TO_BACKUP", "/d"},
                            {"watched_since", 1000},     {"failure_streak", 2},
                            {"care", {{"pruned", 1500}}}};
  const Json old_entry = {{"REPO_URL", "/srv/B"},  {"REPO_NAME", "B"},
                          {"watched_since", 1000}, {"failure_streak", 0},
                          {"checked", "gestern"}};
  std::ofstream(dir / "state.json") << Json{{"repositories", {known_entry, old_entry}},
                                            {"format", 7},
                                            {"care", {{"queue", {1, 2}}}}}
                                           .dump();
  {
    Health health(config, configured_records(config), {},
                  std::make_shared<StateFile>(dir / "state.json"),
                  std::make_shared<scheduler::ManualTime>(), [] { return WALL_START; });
    health.run_ended(0, RepoRecord(config["REPOSITORIES"][0]), success(WALL_START));
    health.run_ended(1, RepoRecord(config["REPOSITORIES"][1]), success(WALL_START));
  }
  const Json file = read_json(dir / "state.json");
  EXPECT_EQ(file["format"], 7);
  EXPECT_EQ(file["care"], (Json{{"queue", {1, 2}}}));
  ASSERT_EQ(file["repositories"].size(), 2u) << file.dump(2);
  for (const Json& entry : file["repositories"]) {
    SCOPED_TRACE(entry.dump());
    EXPECT_EQ(entry["last_success"], unix_seconds(WALL_START));
    EXPECT_EQ(entry["failure_streak"], 0);
    if (entry["REPO_NAME"] == "A") {
      EXPECT_EQ(entry["care"], (Json{{"pruned", 1500}}));
    }
    if (entry["REPO_NAME"] == "B") {
      EXPECT_EQ(entry["checked"], "gestern");
      EXPECT_EQ(entry["index"], 1);  // taken over by the one record with its URL and name
    }
  }
}

// Three records watched with ALERTS (limit one hour) and STATUS_DIR, on a clock the test moves.
struct ThreeRecords {
  ThreeRecords()
      : config{{"ALERTS", {{"OVERDUE_AFTER_HOURS", 1}}},
               {"STATUS_DIR", (dir / "status").string()},
               {"REPOSITORIES", {local_record("A"), local_record("B"), local_record("C")}}},
        records(configured_records(config)),
        board(make_status_board(config, records, WALL_START)) {}

  TimePoint wall() const { return WALL_START + (time->now() - start); }
  std::unique_ptr<Health> health(std::vector<std::shared_ptr<HealthSubscriber>> subscribers) {
    return std::make_unique<Health>(config, records, std::move(subscribers),
                                    std::make_shared<StateFile>(dir / "state.json"), time,
                                    [this] { return wall(); });
  }
  RepoRecord repo(std::size_t index) const { return RepoRecord(config["REPOSITORIES"][index]); }

  test_support::ScratchDir dir;
  const Json config;
  const Records records;
  const std::shared_ptr<StatusBoard> board;
  const std::shared_ptr<scheduler::ManualTime> time = std::make_shared<scheduler::ManualTime>();
  const scheduler::Clock::time_point start = time->now();
};

// A subscriber that holds on to the news of record 0's run.
class Holding : public HealthSubscriber {
 public:
  void health_changed(const HealthEvent& event) override {
    if (event.change != HealthChange::run_ended || event.index != 0) return;
    std::unique_lock lock(m_mutex);
    m_held = true;
    m_changed.notify_all();
    m_changed.wait(lock, [this] { return m_released; });
  }
  void wait_until_held() {
    std::unique_lock lock(m_mutex);
    m_changed.wait(lock, [this] { return m_held; });
  }
  void release() {
    std::lock_guard lock(m_mutex);
    m_released = true;
    m_changed.notify_all();
  }

 private:
  std::mutex m_mutex;
  std::condition_variable m_changed;
  bool m_held = false, m_released = false;
};

// A subscriber that waits for the alarm's news of a record.
class OverdueSeen : public HealthSubscriber {
 public:
  void health_changed(const HealthEvent& event) override {
    if (event.change != HealthChange::overdue) return;
    std::lock_guard lock(m_mutex);
    m_overdue.push_back(event.index);
    m_changed.notify_all();
  }
  void wait_for(std::size_t index) {
    std::unique_lock lock(m_mutex);
    m_changed.wait(lock, [&] {
      return std::find(m_overdue.begin(), m_overdue.end(), index) != m_overdue.end();
    });
  }

 private:
  std::mutex m_mutex;
  std::condition_variable m_changed;
  std::vector<std::size_t> m_overdue;
};

// The subscribers hear of a change after the owner has let go of its lock: while one of them
// holds on to the end of record 0's run, record 1's run ends, the alarm finds record 2
// overdue, and the status board writes both; the order of the subscribers does not matter.
TEST(Health, SubscriberThatHoldsOnStopsNoOtherRunNorTheAlarm) {
  for (bool holding_first : {true, false}) {
    SCOPED_TRACE(holding_first);
    ThreeRecords watched;
    const auto& board = watched.board;
    ASSERT_TRUE(board);
    auto holding = std::make_shared<Holding>();
    auto seen = std::make_shared<OverdueSeen>();
    std::vector<std::shared_ptr<HealthSubscriber>> subscribers{holding, board, seen};
    if (!holding_first) subscribers = {board, seen, holding};
    auto health = watched.health(subscribers);

    watched.time->advance(30min);
    std::thread held([&] { health->run_ended(0, watched.repo(0), success(watched.wall())); });
    holding->wait_until_held();
    health->run_ended(1, watched.repo(1), success(watched.wall()));
    watched.time->advance(30min);  // C's limit: watched for an hour without a backup
    seen->wait_for(2);
    const ServiceStatus during = board->snapshot();
    EXPECT_TRUE(during.repositories[1].last_run);
    EXPECT_TRUE(during.repositories[2].overdue);
    EXPECT_TRUE(read_json(watched.dir / "status" / std::string(STATUS_JSON_FILE))["repositories"][2]
                    ["overdue"]);
    holding->release();
    held.join();
    EXPECT_TRUE(board->snapshot().repositories[0].last_run);
  }
}

// Runs of several records end, the alarm fires and the status files are rewritten, all at
// once (for the thread sanitizer); at the end each record shows its last run, whichever news
// reached the board last.
TEST(Health, RunsAlarmAndRewritesMeetWithoutHarm) {
  ThreeRecords watched;
  const auto& board = watched.board;
  ASSERT_TRUE(board);
  auto health = watched.health({board});
  constexpr int TURNS = 40;
  TimePoint last[2];  // the end of each record's last run
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < 2; ++i)
    threads.emplace_back([&, i] {
      const RepoRecord repo = watched.repo(i);
      for (int turn = 0; turn < TURNS; ++turn) {
        health->run_started(i, repo);
        RunOutcome outcome = success(watched.wall());
        if (turn % 3 == 0) outcome.result = RunResult::failed;
        health->run_ended(i, repo, outcome);
      }
      last[i] = watched.wall();
      health->run_ended(i, repo, success(last[i]));
    });
  threads.emplace_back([&] {
    for (int turn = 0; turn < TURNS; ++turn) watched.time->advance(20min);
  });
  threads.emplace_back([&] {
    for (int turn = 0; turn < TURNS; ++turn) board->write();
  });
  for (auto& thread : threads) thread.join();
  const ServiceStatus status = board->snapshot();
  for (std::size_t i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(status.repositories[i].last_run, last[i]);
  }
  EXPECT_TRUE(fs::exists(watched.dir / "status" / std::string(STATUS_PROM_FILE)));
}

}  // namespace
}  // namespace app
