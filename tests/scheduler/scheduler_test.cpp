// Tests of the interval scheduler: first runs, repeats, overlap, failures, odd intervals.
#include "scheduler/scheduler.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <future>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <thread>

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

template <typename Predicate>
bool eventually(Predicate done) {
  for (int i = 0; i < 1000 && !done(); ++i) std::this_thread::sleep_for(10ms);
  return done();
}

TEST(Scheduler, JobsRunAtTheirSetTimeOnWorkerThreadsAndRepeat) {
  Reports reports;
  Scheduler s(reports.reporter());
  std::atomic<int> fast{0}, slow{0};
  std::thread::id worker;
  s.add(0.001, "fast", [&] { worker = std::this_thread::get_id(), ++fast; });  // 60 ms
  s.add(60, "slow", [&] { ++slow; });
  EXPECT_EQ(s.jobs().size(), 2u);
  EXPECT_TRUE(s.jobs()[1].repeats);
  EXPECT_GT(s.jobs()[1].next_run, Clock::now() + 59min);
  for (std::size_t i = 0; i < 2; ++i) s.set_next_run(i, Clock::now());
  {
    Running running(s);
    EXPECT_TRUE(eventually([&] { return fast >= 3; }));
    EXPECT_NE(worker, std::this_thread::get_id());
  }
  EXPECT_EQ(slow, 1);  // due at once, then not for an hour
  EXPECT_TRUE(reports.failed.empty());
}

TEST(Scheduler, JobStillRunningIsNotStartedTwice) {
  Reports reports;
  Scheduler s(reports.reporter());
  std::atomic<int> runs{0}, concurrent{0}, most{0};
  std::promise<void> release;
  auto released = release.get_future().share();
  s.add(0.0005, "long", [&] {
    int now = ++concurrent;
    most = std::max(most.load(), now);
    if (++runs == 1) released.wait();
    --concurrent;
  });
  s.set_next_run(0, Clock::now());
  {
    Running running(s);
    // Each missed turn is reported; only the first of a run says it is the first.
    EXPECT_TRUE(eventually([&] {
      std::lock_guard<std::mutex> g(reports.lock);
      return reports.skipped.size() >= 3;
    }));
    EXPECT_EQ(runs, 1);
    release.set_value();
    EXPECT_TRUE(eventually([&] { return runs >= 3; }));
  }
  EXPECT_EQ(most, 1);
  std::lock_guard<std::mutex> g(reports.lock);
  EXPECT_EQ(reports.skipped.front(), "long");
  EXPECT_EQ(reports.first_skips[0], true);
  EXPECT_EQ(reports.first_skips[1], false);
  EXPECT_EQ(reports.first_skips[2], false);
}

TEST(Scheduler, FailureIsReportedAndTheJobStaysScheduled) {
  Reports reports;
  Scheduler s(reports.reporter());
  std::atomic<int> runs{0};
  s.add(0.001, "failing", [&] {
    ++runs;
    throw std::runtime_error("disk full");
  });
  s.set_next_run(0, Clock::now());
  {
    Running running(s);
    EXPECT_TRUE(eventually([&] { return runs >= 2; }));
  }
  std::lock_guard<std::mutex> g(reports.lock);
  ASSERT_GE(reports.failed.size(), 2u);
  EXPECT_EQ(reports.failed[0], "failing: disk full");
}

TEST(Scheduler, IntervalsThatAreNotPositiveNumbersRunOnceOnly) {
  // Issue 8: 2e8 and 1e300 minutes overflowed the conversion to nanoseconds, the next run
  // landed in the past and the job ran back to back.
  for (double interval : {0.0, -5.0, double(NAN), double(INFINITY), 2e8, 1e300,
                          MAX_INTERVAL_MINUTES * 1.0001}) {
    SCOPED_TRACE(interval);
    Reports reports;
    Scheduler s(reports.reporter());
    std::atomic<int> runs{0}, marker{0};
    s.add(interval, "odd", [&] { ++runs; });
    s.add(0.001, "marker", [&] { ++marker; });
    EXPECT_FALSE(s.jobs()[0].repeats);
    for (std::size_t i = 0; i < 2; ++i) s.set_next_run(i, Clock::now());
    {
      Running running(s);
      // The marker job runs every 60 ms: by its fifth run the odd one had many chances.
      EXPECT_TRUE(eventually([&] { return marker >= 5; }));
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

// Issue 8: a worker thread that could not be created (EAGAIN under a pids limit) left the
// job marked running for ever, and the destructor joined a thread that never was.
TEST(Scheduler, ThreadThatCannotStartIsReportedAndTriedAgain) {
  Reports reports;
  std::atomic<int> refusals{0};
  ThreadStarter flaky = [&](std::function<void()> work) {
    if (++refusals <= 2)
      throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
    return std::thread(std::move(work));
  };
  std::atomic<int> runs{0};
  {
    Scheduler s(reports.reporter(), flaky);
    s.add(0.001, "backup", [&] { ++runs; });
    s.set_next_run(0, Clock::now());
    Running running(s);
    EXPECT_TRUE(eventually([&] { return runs >= 2; }));
  }
  std::lock_guard<std::mutex> g(reports.lock);
  ASSERT_EQ(reports.failed.size(), 2u);
  EXPECT_EQ(reports.failed[0].rfind("backup: ", 0), 0u) << reports.failed[0];
  EXPECT_TRUE(reports.skipped.empty());  // never marked running without a thread

  // A scheduler whose threads never start ends cleanly.
  Scheduler none({}, [](std::function<void()>) -> std::thread {
    throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
  });
  none.add(0.001, "backup", [] {});
  none.set_next_run(0, Clock::now());
  {
    Running running(none);
    std::this_thread::sleep_for(150ms);
  }
  EXPECT_TRUE(none.wait_for_runs(0s));
}

TEST(Scheduler, ShutdownEndsRunEvenWithoutJobsAndWaitsForRuns) {
  Scheduler empty({});
  std::thread stopper([&] {
    std::this_thread::sleep_for(50ms);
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

}  // namespace
}  // namespace scheduler
