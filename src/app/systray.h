// app/systray.h: the notification-area icon and its three-entry menu.
#pragma once

#include <atomic>
#include <thread>

namespace app {

// Not built yet: start_systray_thread shows nothing.
class SystrayApp {
 public:
  SystrayApp() = default;
  SystrayApp(const SystrayApp&) = delete;
  SystrayApp& operator=(const SystrayApp&) = delete;

  // Makes the icon and runs it on a background thread; returns at once.
  void start_systray_thread();

 private:
  std::atomic<bool> m_running{true};
};

}  // namespace app
