// Tests of the interval scheduler: first runs, repeats, overlap, failures, odd intervals.
#include "scheduler/scheduler.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace scheduler {
namespace {

using namespace std::chrono_literals;

// Collects what the scheduler reports.
struct Reports {
  std::mutex lock;
  std::vector<std::string> failed, skipped;
  Reporter reporter() {
    return {[this](const std::string& job, std::exception_ptr e) {
              std::lock_guard<std::mutex> g(lock);
              try {
                std::rethrow_exception(e);
              } catch (const std::exception& x) {
                failed.push_back(job + ": " + x.what());
              }
            },
            [this](const std::string& job) {
              std::lock_guard<std::mutex> g(lock);
              skipped.push_back(job);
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
    EXPECT_TRUE(eventually([&] {
      std::lock_guard<std::mutex> g(reports.lock);
      return !reports.skipped.empty();
    }));
    EXPECT_EQ(runs, 1);
    release.set_value();
    EXPECT_TRUE(eventually([&] { return runs >= 3; }));
  }
  EXPECT_EQ(most, 1);
  EXPECT_EQ(reports.skipped.front(), "long");
  // One report per overlapping run, not one per missed turn.
  EXPECT_LE(reports.skipped.size(), static_cast<std::size_t>(runs.load()));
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
  for (double interval : {0.0, -5.0, double(NAN), double(INFINITY)}) {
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
