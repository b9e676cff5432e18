// Tests of the interval scheduler: first runs, repeats, overlap, failures, odd intervals.
#include "scheduler/scheduler.h"

#include "scheduler/manual_time.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <future>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

namespace scheduler {
namespace {

using namespace std::chrono_literals;

// Collects what the scheduler reports.
struct Reports {
  std::mutex lock;
  std::vector<std::string> failed, skipped;
  std::vector<bool> first_skips;  // the `first` flag of each skip report
  Reporter reporter() {
    return {[this](const std::string& job, std::exception_ptr e) {
              std::lock_guard<std::mutex> g(lock);
              try {
                std::rethrow_exception(e);
              } catch (const std::exception& x) {
                failed.push_back(job + ": " + x.what());
              }
            },
            [this](const std::string& job, std::chrono::steady_clock::duration running_for,
                   bool first) {
              std::lock_guard<std::mutex> g(lock);
              skipped.push_back(job);
              first_skips.push_back(first);
              EXPECT_GT(running_for, std::chrono::steady_clock::duration::zero());
            }};
  }
};

// Runs the scheduler on a thread of its own until the test is done with it.
class Running {
 public:
  explicit Running(Scheduler& s) : m_s(s), m_thread([&s] { s.run(); }) {}
  ~Running() {
    m_s.shutdown();
    m_thread.join();
  }

 private:
  Scheduler& m_s;
  std::thread m_thread;
};

// Waits for what worker threads do; the bound is only against a hang.
template <typename Predicate>
bool eventually(Predicate done) {
  for (int i = 0; i < 10000 && !done(); ++i) std::this_thread::sleep_for(1ms);
  return done();
}

// A counter whose value the test waits for.
template <typename Number>
bool reaches(const std::atomic<Number>& counter, Number value) {
  return eventually([&] { return counter.load() >= value; });
}

TEST(Scheduler, JobsRunAtTheirSetTimeOnWorkerThreadsAndRepeat) {
  Reports reports;
  auto time = std::make_shared<ManualTime>();
  Scheduler s(reports.reporter(), {}, time);
  std::atomic<int> fast{0}, slow{0};
  std::thread::id worker;
  s.add(0.001, "fast", [&] { worker = std::this_thread::get_id(), ++fast; });  // 60 ms
  s.add(60, "slow", [&] { ++slow; });
  EXPECT_EQ(s.jobs().size(), 2u);
  EXPECT_TRUE(s.jobs()[1].repeats);
  EXPECT_EQ(s.jobs()[0].next_run, time->now() + 60ms);
  EXPECT_EQ(s.jobs()[1].next_run, time->now() + 60min);
  for (std::size_t i = 0; i < 2; ++i) s.set_next_run(i, time->now());
  {
    Running running(s);
    EXPECT_TRUE(reaches(fast, 1));
    EXPECT_TRUE(reaches(slow, 1));
    for (int turn = 2; turn <= 3; ++turn) {
      ASSERT_TRUE(s.wait_for_runs(10s));  // else the turn is skipped as overlapping
      time->advance(60ms);
      EXPECT_TRUE(reaches(fast, turn));
    }
    EXPECT_NE(worker, std::this_thread::get_id());
  }
  EXPECT_EQ(fast, 3);
  EXPECT_EQ(slow, 1);  // due at once, then not for an hour
  EXPECT_EQ(s.jobs()[1].next_run, time->now() - 120ms + 60min);
  EXPECT_TRUE(reports.failed.empty());
}

TEST(Scheduler, JobStillRunningIsNotStartedTwice) {
  Reports reports;
  auto time = std::make_shared<ManualTime>();
  Scheduler s(reports.reporter(), {}, time);
  std::atomic<int> runs{0}, concurrent{0}, most{0};
  std::promise<void> release;
  auto released = release.get_future().share();
  s.add(0.0005, "long", [&] {  // 30 ms
    int now = ++concurrent;
    most = std::max(most.load(), now);
    if (++runs == 1) released.wait();
    --concurrent;
  });
  s.set_next_run(0, time->now());
  auto skips = [&] {
    std::lock_guard<std::mutex> g(reports.lock);
    return reports.skipped.size();
  };
  {
    Running running(s);
    ASSERT_TRUE(reaches(runs, 1));
    // The run's start is taken once its thread exists: moving the clock before that would
    // start it at the later time.
    ASSERT_TRUE(eventually([&] { return time->waited_on(); }));
    // Each missed turn is reported; only the first of a run says it is the first.
    for (std::size_t turn = 1; turn <= 3; ++turn) {
      time->advance(30ms);
      EXPECT_TRUE(eventually([&] { return skips() >= turn; }));
    }
    EXPECT_EQ(runs, 1);
    release.set_value();
    ASSERT_TRUE(s.wait_for_runs(10s));
    // Next due at the first turn after the run's end.
    EXPECT_EQ(s.jobs()[0].next_run, time->now() + 30ms);
    for (int turn = 2; turn <= 3; ++turn) {
      time->advance(30ms);
      EXPECT_TRUE(reaches(runs, turn));
      ASSERT_TRUE(s.wait_for_runs(10s));
    }
  }
  EXPECT_EQ(most, 1);
  std::lock_guard<std::mutex> g(reports.lock);
  EXPECT_EQ(reports.skipped, (std::vector<std::string>{"long", "long", "long"}));
  EXPECT_EQ(reports.first_skips, (std::vector<bool>{true, false, false}));
}

// What a run learns of its job's next run time is what the scheduler sets once it has
// ended: one turn on for a run in time, the first turn after the end for one that overlapped.
TEST(Scheduler, RunLearnsTheNextRunItsEndWillLeave) {
  Reports reports;
  auto time = std::make_shared<ManualTime>();
  Scheduler s(reports.reporter(), {}, time);
  std::atomic<int> runs{0};
  std::promise<void> release;
  auto released = release.get_future().share();
  std::vector<Clock::time_point> learned;  // by run; written by the run, read after it
  s.add(0.0005, "long", [&] {  // 30 ms
    if (runs.load() == 0) released.wait();
    learned.push_back(s.next_run_once_ended(0));
    ++runs;
  });
  const auto start = time->now();
  s.set_next_run(0, start);
  EXPECT_EQ(s.next_run_once_ended(0), start);  // not running
  {
    Running running(s);
    ASSERT_TRUE(eventually([&] { return time->waited_on(); }));
    for (int turn = 1; turn <= 2; ++turn) {
      time->advance(30ms);
      ASSERT_TRUE(eventually([&] {
        std::lock_guard<std::mutex> g(reports.lock);
        return reports.skipped.size() >= static_cast<std::size_t>(turn);
      }));
    }
    time->advance(10ms);  // the run ends between turns
    release.set_value();
    ASSERT_TRUE(reaches(runs, 1));
    ASSERT_TRUE(s.wait_for_runs(10s));
    EXPECT_EQ(learned.at(0), start + 90ms);
    EXPECT_EQ(s.jobs()[0].next_run, learned.at(0));
    time->advance(20ms);
    ASSERT_TRUE(reaches(runs, 2));
    ASSERT_TRUE(s.wait_for_runs(10s));
    EXPECT_EQ(learned.at(1), start + 120ms);
    EXPECT_EQ(s.jobs()[0].next_run, learned.at(1));
  }
}

TEST(Scheduler, FailureIsReportedAndTheJobStaysScheduled) {
  Reports reports;
  auto time = std::make_shared<ManualTime>();
  Scheduler s(reports.reporter(), {}, time);
  std::atomic<int> runs{0};
  s.add(0.001, "failing", [&] {
    ++runs;
    throw std::runtime_error("disk full");
  });
  s.set_next_run(0, time->now());
  {
    Running running(s);
    EXPECT_TRUE(reaches(runs, 1));
    ASSERT_TRUE(s.wait_for_runs(10s));
    time->advance(60ms);
    EXPECT_TRUE(reaches(runs, 2));
    EXPECT_TRUE(s.wait_for_runs(10s));
  }
  std::lock_guard<std::mutex> g(reports.lock);
  ASSERT_EQ(reports.failed.size(), 2u);
  EXPECT_EQ(reports.failed[0], "failing: disk full");
}

TEST(Scheduler, IntervalsThatAreNotPositiveNumbersRunOnceOnly) {
  // 2e8 and 1e300 minutes overflow a conversion to nanoseconds: such a next run would land
  // in the past and the job would run back to back.
  for (double interval : {0.0, -5.0, double(NAN), double(INFINITY), 2e8, 1e300,
                          MAX_INTERVAL_MINUTES * 1.0001}) {
    SCOPED_TRACE(interval);
    Reports reports;
    auto time = std::make_shared<ManualTime>();
    Scheduler s(reports.reporter(), {}, time);
    std::atomic<int> runs{0}, marker{0};
    s.add(interval, "odd", [&] { ++runs; });
    s.add(0.001, "marker", [&] { ++marker; });
    EXPECT_FALSE(s.jobs()[0].repeats);
    for (std::size_t i = 0; i < 2; ++i) s.set_next_run(i, time->now());
    {
      Running running(s);
      // The marker job runs every 60 ms: by its fifth run the odd one had many chances.
      EXPECT_TRUE(reaches(marker, 1));
      for (int turn = 2; turn <= 5; ++turn) {
        ASSERT_TRUE(s.wait_for_runs(10s));
        time->advance(60ms);
        EXPECT_TRUE(reaches(marker, turn));
      }
      EXPECT_TRUE(s.wait_for_runs(10s));
    }
    EXPECT_EQ(runs, 1);
    EXPECT_EQ(s.jobs()[0].next_run, Clock::time_point::max());
  }
}

TEST(Scheduler, LongestIntervalRepeatsWithoutOverflow) {
  Scheduler s({});
  s.add(MAX_INTERVAL_MINUTES, "century", [] {});
  EXPECT_TRUE(s.jobs()[0].repeats);
  EXPECT_GT(s.jobs()[0].next_run, Clock::now() + std::chrono::hours(24 * 365 * 99));
  EXPECT_LT(s.jobs()[0].next_run, Clock::time_point::max());
}

// A worker thread that cannot be created (EAGAIN under a pids limit) must not leave the job
// marked running for ever, nor the destructor join a thread that never was.
TEST(Scheduler, ThreadThatCannotStartIsReportedAndTriedAgain) {
  Reports reports;
  auto failures = [&] {
    std::lock_guard<std::mutex> g(reports.lock);
    return reports.failed.size();
  };
  std::atomic<int> refusals{0};
  ThreadStarter flaky = [&](std::function<void()> work) {
    if (++refusals <= 2)
      throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
    return std::thread(std::move(work));
  };
  std::atomic<int> runs{0};
  {
    auto time = std::make_shared<ManualTime>();
    Scheduler s(reports.reporter(), flaky, time);
    s.add(0.001, "backup", [&] { ++runs; });
    s.set_next_run(0, time->now());
    Running running(s);
    EXPECT_TRUE(eventually([&] { return failures() >= 1; }));
    time->advance(60ms);
    EXPECT_TRUE(eventually([&] { return failures() >= 2; }));
    for (int turn = 1; turn <= 2; ++turn) {
      time->advance(60ms);
      EXPECT_TRUE(reaches(runs, turn));
      ASSERT_TRUE(s.wait_for_runs(10s));
    }
  }
  {
    std::lock_guard<std::mutex> g(reports.lock);
    ASSERT_EQ(reports.failed.size(), 2u);
    EXPECT_EQ(reports.failed[0].rfind("backup: ", 0), 0u) << reports.failed[0];
    EXPECT_TRUE(reports.skipped.empty());  // never marked running without a thread
  }

  // A scheduler whose threads never start ends cleanly.
  auto time = std::make_shared<ManualTime>();
  std::atomic<int> tries{0};
  Scheduler none({}, [&](std::function<void()>) -> std::thread {
    ++tries;
    throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
  }, time);
  none.add(0.001, "backup", [] {});
  none.set_next_run(0, time->now());
  {
    Running running(none);
    EXPECT_TRUE(reaches(tries, 1));
    time->advance(60ms);
    EXPECT_TRUE(reaches(tries, 2));
  }
  EXPECT_TRUE(none.wait_for_runs(0s));
}

TEST(Scheduler, ShutdownEndsRunEvenWithoutJobsAndWaitsForRuns) {
  auto time = std::make_shared<ManualTime>();
  Scheduler empty({}, {}, time);
  std::thread stopper([&] {
    EXPECT_TRUE(eventually([&] { return time->waited_on(); }));  // run() sleeps for ever
    empty.shutdown();
  });
  empty.run();  // returns only because of shutdown
  stopper.join();

  Scheduler s({});
  s.shutdown();
  s.add(1, "never", [] { FAIL() << "ran after shutdown"; });
  s.set_next_run(0, Clock::now());
  s.run();  // returns at once
  EXPECT_TRUE(s.wait_for_runs(0s));

  Scheduler busy({});
  std::promise<void> release;
  auto released = release.get_future().share();
  std::atomic<bool> started{false};
  busy.add(60, "busy", [&] { started = true, released.wait(); });
  busy.set_next_run(0, Clock::now());
  std::thread runner([&] { busy.run(); });
  ASSERT_TRUE(eventually([&] { return started.load(); }));
  busy.shutdown();
  runner.join();
  EXPECT_FALSE(busy.wait_for_runs(20ms));
  release.set_value();
  EXPECT_TRUE(busy.wait_for_runs(10s));
}

// A suspend moves the due-time clock on at once by its length: the turns that fell due
// while the machine slept give one run right after waking, not one for each turn, and the
// next run keeps to the grid.
TEST(Scheduler, RunThatFellDueDuringASuspendStartsOnceAfterWaking) {
  Reports reports;
  auto time = std::make_shared<ManualTime>();
  Scheduler s(reports.reporter(), {}, time);
  std::atomic<int> runs{0};
  s.add(60, "hourly", [&] { ++runs; });
  const auto first_due = s.jobs()[0].next_run;
  {
    Running running(s);
    EXPECT_TRUE(eventually([&] { return time->waited_on(); }));
    time->advance(5h + 10min);  // asleep over five due times
    EXPECT_TRUE(reaches(runs, 1));
    ASSERT_TRUE(s.wait_for_runs(10s));
    EXPECT_EQ(s.jobs()[0].next_run, first_due + 5h);
    time->advance(10min);
    EXPECT_TRUE(eventually([&] { return time->waited_on(); }));
  }
  EXPECT_EQ(runs, 1);
  EXPECT_TRUE(reports.skipped.empty());
}

// The real due-time clock runs on with the system's time and converts back to it.
TEST(Scheduler, DueTimesConvertToTheSystemClock) {
  const auto in_an_hour = to_system(Clock::now() + 1h);
  const auto expected = std::chrono::system_clock::now() + 1h;
  EXPECT_LT(in_an_hour > expected ? in_an_hour - expected : expected - in_an_hour, 5s);
  EXPECT_EQ(to_system(Clock::time_point::max()), std::chrono::system_clock::time_point::max());
  const auto a = Clock::now();
  std::this_thread::sleep_for(50ms);  // past the Windows tick's resolution
  EXPECT_GT(Clock::now(), a);
}

}  // namespace
}  // namespace scheduler
