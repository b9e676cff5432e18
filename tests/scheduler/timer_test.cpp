// Tests of the timer: it fires at the time set, once per setting, and moves when set again.
#include "scheduler/timer.h"

#include "scheduler/manual_time.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace scheduler {
namespace {

using namespace std::chrono_literals;

// Polls `done` about once a millisecond and gives up after 10000 sleeps, so after ten seconds or
// more. The call after the loop decides, so a condition that turns true during the last sleep
// still counts.
template <typename Predicate>
bool comes_true(Predicate done) {
  for (int i = 0; i < 10000 && !done(); ++i) std::this_thread::sleep_for(1ms);
  return done();
}

TEST(Timer, FiresOnceAtTheTimeSetAndAgainWhenSetAgain) {
  auto time = std::make_shared<ManualTime>();
  std::atomic<int> fired{0};
  Timer timer([&] { ++fired; }, time);
  timer.set_at(time->now() + 1h);
  ASSERT_TRUE(comes_true([&] { return time->waited_on(); }));
  time->advance(59min);
  ASSERT_TRUE(comes_true([&] { return time->waited_on(); }));
  EXPECT_EQ(fired, 0);
  // 59 minutes and 1 make exactly the hour that was set: ManualTime takes a deadline as reached
  // once its time equals it.
  time->advance(1min);
  EXPECT_TRUE(comes_true([&] { return fired == 1; }));
  time->advance(10h);  // a setting fires once
  ASSERT_TRUE(comes_true([&] { return time->waited_on(); }));
  EXPECT_EQ(fired, 1);
  timer.set_at(time->now() - 1min);  // a time already past fires at once
  EXPECT_TRUE(comes_true([&] { return fired == 2; }));
}

TEST(Timer, ANewSettingReplacesTheOldOneAndTheCallbackMaySetTheNext) {
  auto time = std::make_shared<ManualTime>();
  std::atomic<int> fired{0};
  std::unique_ptr<Timer> timer;
  timer = std::make_unique<Timer>(
      [&] {
        // Only the first firing sets the timer again, at start + 3h for start + 5h.
        if (++fired == 1) timer->set_at(time->now() + 2h);
      },
      time);
  timer->set_at(time->now() + 1h);
  timer->set_at(time->now() + 3h);  // replaces the hour
  ASSERT_TRUE(comes_true([&] { return time->waited_on(); }));
  // Past the replaced one-hour setting but short of the three-hour one, so a count of zero shows
  // that the old setting is gone.
  time->advance(2h);
  ASSERT_TRUE(comes_true([&] { return time->waited_on(); }));
  EXPECT_EQ(fired, 0);
  time->advance(1h);
  ASSERT_TRUE(comes_true([&] { return fired == 1; }));
  // The count rises before the callback reads the clock; moving the time in between would set the
  // next firing two hours later.
  ASSERT_TRUE(comes_true([&] { return time->waited_on(); }));
  time->advance(2h);
  EXPECT_TRUE(comes_true([&] { return fired == 2; }));
  timer->set_at(Clock::time_point::max());
  time->advance(1000h);
  ASSERT_TRUE(comes_true([&] { return time->waited_on(); }));
  EXPECT_EQ(fired, 2);
}

TEST(Timer, RealClockFiresSoonAfterTheTime) {
  std::atomic<int> fired{0};
  Timer timer([&] { ++fired; });
  timer.set_at(Clock::now() + 20ms);
  EXPECT_TRUE(comes_true([&] { return fired == 1; }));
}

}  // namespace
}  // namespace scheduler
