// scheduler/clock_posix.cpp: the clock of due times on Linux, CLOCK_BOOTTIME, which counts
// while the machine is suspended (CLOCK_MONOTONIC stops then), and the wait on it: a timerfd
// on that clock set to the deadline, beside an eventfd that other threads write to end the
// wait early. A thread with nothing due sleeps in poll() until one of the two is readable.
#include "scheduler/clock_sleeper.h"

#include "files/fd.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/timerfd.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <system_error>

namespace scheduler {
namespace {

[[noreturn]] void throw_errno(const char* what) {
  throw std::system_error(errno, std::generic_category(), what);
}

// Reads what is pending on a non-blocking timerfd or eventfd, so that poll() blocks again.
void drain(int fd) {
  std::uint64_t count = 0;
  while (::read(fd, &count, sizeof count) == static_cast<ssize_t>(sizeof count)) {
  }
}

class BootClockSleeper final : public Sleeper {
 public:
  BootClockSleeper()
      : m_timer(::timerfd_create(CLOCK_BOOTTIME, TFD_CLOEXEC | TFD_NONBLOCK)),
        m_wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    if (m_timer.get() < 0) throw_errno("timerfd_create(CLOCK_BOOTTIME)");
    if (m_wake.get() < 0) throw_errno("eventfd");
  }

  void wait_until(std::unique_lock<std::mutex>& held, Clock::time_point deadline) override {
    // An absolute deadline on the boot clock: the kernel moves it on by nothing when the
    // machine sleeps, so one that passed during a suspend is due the moment it resumes.
    itimerspec spec{};  // all zero: disarmed, for a wait without end
    if (deadline != Clock::time_point::max()) {
      // it_value zero would disarm; a deadline at or before the clock's start is long past.
      const auto at = std::max(deadline.time_since_epoch(), Clock::duration(1));
      const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(at);
      spec.it_value.tv_sec = static_cast<time_t>(seconds.count());
      spec.it_value.tv_nsec = static_cast<long>((at - seconds).count());
    }
    if (::timerfd_settime(m_timer.get(), TFD_TIMER_ABSTIME, &spec, nullptr) != 0)
      throw_errno("timerfd_settime");
    held.unlock();
    pollfd fds[2] = {{m_timer.get(), POLLIN, 0}, {m_wake.get(), POLLIN, 0}};
    const int ready = ::poll(fds, 2, -1);
    const int error = errno;
    // Drained before the lock is taken again: a wake() after this was made under the lock,
    // for a change the caller sees once it holds it.
    drain(m_timer.get());
    drain(m_wake.get());
    held.lock();
    if (ready < 0 && error != EINTR)
      throw std::system_error(error, std::generic_category(), "poll");
  }

  void wake() noexcept override {
    const std::uint64_t one = 1;
    // Fails only when the counter is full (EAGAIN), and then a wake-up is pending anyway.
    [[maybe_unused]] const auto written = ::write(m_wake.get(), &one, sizeof one);
  }

 private:
  files::Fd m_timer;
  files::Fd m_wake;
};

}  // namespace

Clock::time_point Clock::now() noexcept {
  timespec ts{};
  clock_gettime(CLOCK_BOOTTIME, &ts);
  return time_point(std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec));
}

std::unique_ptr<Sleeper> clock_sleeper() { return std::make_unique<BootClockSleeper>(); }

}  // namespace scheduler
