// app/systray.h: the notification-area icon and its three-entry menu.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <thread>

#include "tray/tray.h"

namespace app {

// The service's icon: "MeinApp", a green square, and the menu "Anzeigen", "Verstecken",
// "Beenden".
//
// Threads: construction, create_systray and start_systray_thread on the main thread, once;
// the menu operations run on the icon's thread (and may be called from any thread);
// running() and wait_for_quit from any thread. The running flag is the only state that
// crosses threads.
class SystrayApp {
 public:
  // "Beenden" calls `end_application` (the service loop passes its own), which must not
  // wait: it runs on the icon's thread.
  explicit SystrayApp(std::function<void()> end_application);
  // Stops the icon; no menu operation runs after this. Waits (at most 2 s) for the icon's
  // thread to end its run, so that the process can end under it safely.
  ~SystrayApp();
  SystrayApp(const SystrayApp&) = delete;
  SystrayApp& operator=(const SystrayApp&) = delete;

  // Makes the image, the menu and the icon and keeps the icon; it is not shown yet.
  void create_systray();

  // Calls create_systray, then runs the icon on a new background thread that does not keep
  // the process alive, and returns that thread's id at once. Making the icon fails here, on
  // the caller's thread; the icon's own failures (no session bus, no notification area)
  // happen on its thread, are logged there as "Symbol im Infobereich wird nicht angezeigt:
  // {reason}" and leave the service running without it.
  std::thread::id start_systray_thread();

  // The menu operations. The icon and the chosen entry are passed by the icon and unused.
  // "Anzeigen": writes "Fenster anzeigen" to standard output.
  void show_window(tray::Icon* icon = nullptr, const tray::MenuItem* item = nullptr);
  // "Verstecken": writes "Fenster verstecken" to standard output.
  void hide_window(tray::Icon* icon = nullptr, const tray::MenuItem* item = nullptr);
  // "Beenden": writes "Anwendung beenden", clears running, stops the icon held here (if it
  // was made) and ends the application. Never waits for the icon's thread.
  void quit_application(tray::Icon* icon = nullptr, const tray::MenuItem* item = nullptr);

  // Returns once running is false, testing it every 0.1 s.
  void wait_for_quit() const;

  // True from construction until quit_application.
  bool running() const { return m_running; }
  // The icon made by create_systray; null before.
  const tray::Icon* icon() const { return m_icon.get(); }

 private:
  struct ThreadEnd;
  std::shared_ptr<tray::Icon> m_icon;  // shared with the icon's thread
  std::shared_ptr<ThreadEnd> m_thread_end;  // null until start_systray_thread
  std::atomic<bool> m_running{true};
  std::function<void()> m_end_application;
};

}  // namespace app
