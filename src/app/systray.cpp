// app/systray.cpp: the icon's image and menu, its background thread, and the menu's
// operations.
#include "app/systray.h"

#include "logging/logging.h"

#include <chrono>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace app {
namespace {

constexpr tray::Rgb GREEN{0, 128, 0};  // the CSS colour "green"
constexpr int ICON_SIZE = 64;
// How long the service, on its way out, waits for the icon's thread to let go of the bus.
constexpr std::chrono::seconds ICON_END_LIMIT{2};

// The whole work of the icon's thread. Nothing escapes: a failure of the icon ends the
// icon, never the service.
void run_icon(tray::Icon& icon) {
  tray::RunOptions options;
  options.on_not_shown = [](const std::string& reason) {
    logging::service().info("Symbol im Infobereich wird nicht angezeigt: {}", reason);
  };
  try {
    icon.run(options);
  } catch (const tray::NoSession& none) {
    // Expected on a server: one line, not an error.
    logging::service().info("Symbol im Infobereich wird nicht angezeigt: {}", none.what());
  } catch (const std::exception& failure) {
    logging::service().error("Symbol im Infobereich wird nicht angezeigt: {}", logging::one_line(failure));
  }
}

}  // namespace

// The end of the icon's thread, which the thread tells and the service may wait for.
struct SystrayApp::ThreadEnd {
  std::mutex mutex;
  std::condition_variable ended;
  bool done = false;

  void finish() {
    {
      std::lock_guard lock(mutex);
      done = true;
    }
    ended.notify_all();
  }
  void wait(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex);
    ended.wait_for(lock, limit, [this] { return done; });
  }
};

SystrayApp::SystrayApp(std::function<void()> end_application)
    : m_end_application(std::move(end_application)) {}

SystrayApp::~SystrayApp() {
  // The icon may outlive this object on its detached thread; its menu must not call back
  // into a destroyed one.
  if (m_icon) m_icon->stop();
  // The process ends soon after this object: its static objects are then destroyed, among
  // them the logger and the D-Bus library's own, which the icon's thread uses until its run
  // has returned (after "Beenden" it is still answering that very click). A thread that is
  // stuck on a hung bus is not waited for beyond the limit.
  if (m_thread_end) m_thread_end->wait(ICON_END_LIMIT);
}

void SystrayApp::create_systray() {
  std::vector<tray::MenuItem> menu{
      {"Anzeigen",
       [this](tray::Icon& icon, const tray::MenuItem& item) { show_window(&icon, &item); }},
      {"Verstecken",
       [this](tray::Icon& icon, const tray::MenuItem& item) { hide_window(&icon, &item); }},
      {"Beenden",
       [this](tray::Icon& icon, const tray::MenuItem& item) { quit_application(&icon, &item); }},
  };
  m_icon = std::make_shared<tray::Icon>("MeinApp", "Meine Anwendung",
                                        tray::Image::filled(ICON_SIZE, ICON_SIZE, GREEN),
                                        std::move(menu));
}

std::thread::id SystrayApp::start_systray_thread() {
  create_systray();
  // The thread holds the icon, so that the icon lives as long as its run; detached, it
  // ends with the process whatever it is doing.
  auto end = std::make_shared<ThreadEnd>();
  std::thread thread([icon = m_icon, end] {
    run_icon(*icon);
    end->finish();
  });
  m_thread_end = std::move(end);
  const auto id = thread.get_id();
  thread.detach();
  return id;
}

void SystrayApp::show_window(tray::Icon*, const tray::MenuItem*) {
  logging::out("Fenster anzeigen\n");
}

void SystrayApp::hide_window(tray::Icon*, const tray::MenuItem*) {
  logging::out("Fenster verstecken\n");
}

void SystrayApp::quit_application(tray::Icon*, const tray::MenuItem*) {
  logging::out("Anwendung beenden\n");
  m_running = false;
  if (m_icon) m_icon->stop();
  m_end_application();
}

void SystrayApp::wait_for_quit() const {
  while (m_running) std::this_thread::sleep_for(std::chrono::milliseconds(100));
}

}  // namespace app
