// app/systray_dbus_test.cpp: SystrayApp on a real session bus (private dbus-daemon), with
// the notification area's watcher and host played by the test.
#include "app/systray.h"

#include "logging/logging.h"
#include "support/scoped_env.h"
#include "support/scratch_dir.h"
#include "tray/session_bus.h"

#include <gtest/gtest.h>
#include <spdlog/sinks/base_sink.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

using tray_test::Host;
using tray_test::Lines;
using tray_test::Pixmap;

constexpr const char* MENU = "com.canonical.dbusmenu";
constexpr const char* ITEM = "org.kde.StatusNotifierItem";
constexpr const char* NOT_SHOWN = "Symbol im Infobereich wird nicht angezeigt";

// The service logger's records, as the service would write them.
class RecordingSink : public spdlog::sinks::base_sink<std::mutex> {
 public:
  explicit RecordingSink(Lines& lines) : m_lines(lines) {}

 protected:
  // "LEVEL message", the level as spdlog names it ("info", "error").
  void sink_it_(const spdlog::details::log_msg& msg) override {
    const auto level = spdlog::level::to_string_view(msg.level);
    m_lines.add(std::string(level.data(), level.size()) + " " +
                std::string(msg.payload.data(), msg.payload.size()));
  }
  void flush_() override {}

 private:
  Lines& m_lines;
};

// Added once, while no other thread logs.
Lines& service_log() {
  static Lines lines;
  static const bool added = [] {
    logging::service().sinks().push_back(std::make_shared<RecordingSink>(lines));
    return true;
  }();
  (void)added;
  return lines;
}

class SessionAddress : public test_support::ScopedEnv {
 public:
  explicit SessionAddress(const std::string& address)
      : test_support::ScopedEnv("DBUS_SESSION_BUS_ADDRESS", address) {}
};

// Whether the icon's thread (named by the icon) is still there; the thread is detached, so a
// test that must see it end looks for it.
bool icon_thread_alive() {
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    if (std::getline(comm, name) && name == "quillhold-tray") return true;
  }
  return false;
}

bool icon_thread_ends() {
  for (int i = 0; i < 300 && icon_thread_alive(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return !icon_thread_alive();
}

void click(Host& host, std::int32_t id) {
  host.menu().callMethod("Event").onInterface(MENU).withArguments(
      id, std::string("clicked"), sdbus::Variant(std::int32_t{0}), std::uint32_t{0});
}

// libdbusmenu panels (XFCE) click through EventGroup.
void click_in_group(Host& host, std::int32_t id) {
  using Event = sdbus::Struct<std::int32_t, std::string, sdbus::Variant, std::uint32_t>;
  std::vector<std::int32_t> id_errors;
  host.menu()
      .callMethod("EventGroup")
      .onInterface(MENU)
      .withArguments(std::vector<Event>{{id, "clicked", sdbus::Variant(std::string()), 0}})
      .storeResultsTo(id_errors);
}

TEST(SystrayAppOnSessionBus, ShowsTheIconAndEndsThroughBeenden) {
  tray_test::SessionBus bus;
  SessionAddress session(bus.address());
  tray_test::Watcher watcher(bus.address());
  std::atomic<int> ends{0};
  app::SystrayApp app([&ends] { ++ends; });
  app.start_systray_thread();
  const auto name = watcher.items().wait_for(1).at(0);

  Host host(bus.address(), name);
  auto property = [&](const char* key) { return host.item().getProperty(key).onInterface(ITEM); };
  EXPECT_EQ(property("Id").get<std::string>(), "MeinApp");
  EXPECT_EQ(property("Title").get<std::string>(), "Meine Anwendung");
  EXPECT_EQ(property("Menu").get<sdbus::ObjectPath>(), "/MenuBar");
  const auto pixmaps = property("IconPixmap").get<std::vector<Pixmap>>();
  ASSERT_EQ(pixmaps.size(), 1u);
  EXPECT_EQ(std::get<0>(pixmaps[0]), 64);
  EXPECT_EQ(std::get<1>(pixmaps[0]), 64);
  std::vector<std::uint8_t> green;
  for (int i = 0; i < 64 * 64; ++i) green.insert(green.end(), {0xFF, 0x00, 0x80, 0x00});
  EXPECT_EQ(std::get<2>(pixmaps[0]), green);
  EXPECT_EQ(tray_test::labels(host.layout()),
            (std::vector<std::string>{"Anzeigen", "Verstecken", "Beenden"}));

  testing::internal::CaptureStdout();
  for (int i = 0; i < 3; ++i) click(host, 1);
  click_in_group(host, 2);
  EXPECT_TRUE(app.running());
  click_in_group(host, 3);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "Fenster anzeigen\nFenster anzeigen\nFenster anzeigen\n"
            "Fenster verstecken\nAnwendung beenden\n");
  EXPECT_FALSE(app.running());
  EXPECT_EQ(ends, 1);
  app.wait_for_quit();

  // "Beenden" stopped the icon: its thread ends, and the item leaves the bus and with it
  // the notification area.
  EXPECT_TRUE(icon_thread_ends());
  EXPECT_FALSE(host.has_owner(name));
}

TEST(SystrayAppOnSessionBus, WithoutSessionBusLogsOneLineAndGoesOn) {
  Lines& log = service_log();
  const auto before = log.all().size();
  SessionAddress session("unix:path=/nonexistent/quillhold-session-bus");
  app::SystrayApp app([] {});
  app.start_systray_thread();
  ASSERT_GT(log.wait_for(before + 1).size(), before);
  // The icon's thread ends after its one record: nothing more comes, and the process may
  // end without it still writing.
  EXPECT_TRUE(icon_thread_ends());
  const auto lines = log.all();
  ASSERT_EQ(lines.size(), before + 1);
  EXPECT_NE(lines.back().find("/nonexistent/quillhold-session-bus"), std::string::npos)
      << lines.back();
  // A bus that is named but cannot be reached is a fault worth an error.
  EXPECT_EQ(lines.back().rfind("error ", 0), 0u) << lines.back();
  EXPECT_TRUE(app.running());
}

// A machine without a desktop session (no bus named, none in the runtime directory): one
// INFO record saying the icon is not shown, and the service goes on.
TEST(SystrayAppOnSessionBus, WithoutDesktopSessionLogsOneInfoLine) {
  Lines& log = service_log();
  const auto before = log.all().size();
  test_support::ScratchDir runtime;
  test_support::ScopedEnv no_address("DBUS_SESSION_BUS_ADDRESS", std::nullopt);
  test_support::ScopedEnv runtime_dir("XDG_RUNTIME_DIR", runtime.path().string());
  app::SystrayApp app([] {});
  app.start_systray_thread();
  ASSERT_GT(log.wait_for(before + 1).size(), before);
  EXPECT_TRUE(icon_thread_ends());
  const auto lines = log.all();
  ASSERT_EQ(lines.size(), before + 1);
  EXPECT_EQ(lines.back(), std::string("info ") + NOT_SHOWN +
                              ": keine Desktop-Sitzung (kein Sitzungsbus; "
                              "DBUS_SESSION_BUS_ADDRESS ist nicht gesetzt)");
  EXPECT_TRUE(app.running());
}

}  // namespace
