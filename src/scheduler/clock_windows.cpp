// scheduler/clock_windows.cpp: the clock of due times on Windows, the interrupt time, which
// counts while the machine sleeps or hibernates (the "unbiased" interrupt time does not), and
// the wait on it: a waitable timer set to the deadline, beside an event that other threads set
// to end the wait early.
#include "scheduler/clock_sleeper.h"

#include "files/handle_windows.h"

#include <windows.h>

#include <algorithm>
#include <cstdint>
#include <system_error>

namespace scheduler {
namespace {

// Relative waits of Windows 8 and later (timeouts, relative waitable timers) stop counting
// while the machine sleeps; an absolute waitable timer on the system clock (UTC) does not,
// and fires on resume when its time passed during the sleep. The system clock may be set
// back, though, which would delay the timer by as much: a wait looks at the interrupt time
// again after this long at most.
constexpr std::chrono::hours LONGEST_WAIT{1};

[[noreturn]] void throw_last_error(const char* what) {
  throw std::system_error(static_cast<int>(GetLastError()), std::system_category(), what);
}

class WaitableTimerSleeper final : public Sleeper {
 public:
  WaitableTimerSleeper()
      : m_timer(CreateWaitableTimerW(nullptr, TRUE, nullptr)),
        m_wake(CreateEventW(nullptr, FALSE, FALSE, nullptr)) {
    if (!m_timer) throw_last_error("CreateWaitableTimer");
    if (!m_wake) throw_last_error("CreateEvent");
  }

  void wait_until(std::unique_lock<std::mutex>& held, Clock::time_point deadline) override {
    HANDLE handles[2] = {m_wake.get(), m_timer.get()};
    DWORD count = 1;  // the wake-up event only: a wait without end
    if (deadline != Clock::time_point::max()) {
      const auto now_on_clock = Clock::now();
      if (deadline <= now_on_clock) return;  // compared first: the difference could overflow
      const auto left = deadline - now_on_clock;
      // In the FILETIME's 100-nanosecond units, at least one.
      using Ticks = std::chrono::duration<std::int64_t, std::ratio<1, 10'000'000>>;
      const auto ticks = std::max<std::int64_t>(
          1, std::chrono::ceil<Ticks>(std::min<Clock::duration>(left, LONGEST_WAIT)).count());
      FILETIME now{};
      GetSystemTimeAsFileTime(&now);
      LARGE_INTEGER due{};
      due.QuadPart = static_cast<LONGLONG>(
          ((static_cast<std::uint64_t>(now.dwHighDateTime) << 32) | now.dwLowDateTime) + ticks);
      if (!SetWaitableTimer(m_timer.get(), &due, 0, nullptr, nullptr, FALSE))
        throw_last_error("SetWaitableTimer");
      count = 2;
    }
    held.unlock();
    const DWORD result = WaitForMultipleObjects(count, handles, FALSE, INFINITE);
    const DWORD error = GetLastError();
    held.lock();
    if (result == WAIT_FAILED)
      throw std::system_error(static_cast<int>(error), std::system_category(),
                              "WaitForMultipleObjects");
  }

  // An auto-reset event: set before the wait, it ends that wait at once, and the wait resets it.
  void wake() noexcept override { SetEvent(m_wake.get()); }

 private:
  files::Handle m_timer;  // manual reset: SetWaitableTimer() makes it unsignalled again
  files::Handle m_wake;
};

}  // namespace

Clock::time_point Clock::now() noexcept {
  // Milliseconds since the start of the system, sleep included.
  return time_point(std::chrono::milliseconds(GetTickCount64()));
}

std::unique_ptr<Sleeper> clock_sleeper() { return std::make_unique<WaitableTimerSleeper>(); }

}  // namespace scheduler
