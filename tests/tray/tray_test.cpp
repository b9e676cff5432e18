// tray/tray_test.cpp: the icon on a real dbus-daemon, seen by a watcher and a host played
// by the test.
#include "tray/tray.h"

#include "tray/session_bus.h"

#include <gtest/gtest.h>
#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using tray_test::Host;
using tray_test::Layout;
using tray_test::Lines;
using tray_test::Pixmap;
using tray_test::SessionBus;
using tray_test::Watcher;

// Interface names, not bus names: properties of the item are read through ITEM, menu calls go
// through MENU.
constexpr const char* MENU = "com.canonical.dbusmenu";
constexpr const char* ITEM = "org.kde.StatusNotifierItem";

// Runs an icon on a thread of its own, as the service does; the destructor stops it and
// waits for its end.
class RunningIcon {
 public:
  RunningIcon(std::shared_ptr<tray::Icon> icon, const std::string& address)
      : m_icon(std::move(icon)) {
    tray::RunOptions options;
    options.linux_options.bus_address = address;
    options.on_not_shown = [this](const std::string& reason) { m_not_shown.add(reason); };
    // The thread starts in the constructor's body, after all members are built, since it writes to
    // several of them. It takes a copy of options because the local one goes when the constructor
    // returns.
    m_thread = std::thread([this, options] {
      m_tid = ::gettid();
      try {
        m_icon->run(options);
      } catch (const tray::Error&) {
        m_failure = std::current_exception();
      }
      // Added on both ways out, so returns() also reports a run that failed.
      m_done.add("returned");
    });
  }
  ~RunningIcon() {
    // Also reached after finish(), when the run is long over, so stop() has to tolerate an icon
    // that has ended.
    m_icon->stop();
    m_thread.join();
  }

  const Lines& not_shown() const { return m_not_shown; }
  // Waits for run() to return; gives the failure it threw, if any.
  std::exception_ptr finish() {
    // Waits without a time limit; tests that expect an orderly stop ask returns() first. The join
    // also makes reading m_failure free of a race.
    m_thread.join();
    // The destructor joins once more, and joining a thread already joined throws; an empty thread
    // stands in for it.
    m_thread = std::thread([] {});
    return m_failure;
  }
  // Waits at most PATIENCE; false means run() is still going.
  bool returns() const { return !m_done.wait_for(1).empty(); }
  pid_t tid() const { return m_tid; }

 private:
  std::shared_ptr<tray::Icon> m_icon;
  Lines m_not_shown;
  Lines m_done;
  std::exception_ptr m_failure;
  // Stays 0 until the thread has begun, so read it only after a sign of life such as the
  // registration.
  std::atomic<pid_t> m_tid{0};
  std::thread m_thread;
};

// Needs a non-null failure. One nested cause is appended: an outer "a" with a cause "b" gives "a:
// b", and without a cause rethrow_if_nested() does nothing.
std::string message_of(std::exception_ptr failure) {
  std::string text;
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    text = e.what();
    try {
      std::rethrow_if_nested(e);
    } catch (const std::exception& cause) {
      text += ": " + std::string(cause.what());
    }
  }
  return text;
}

// An icon whose entries count their clicks; a colour with three distinct channels shows
// the byte order of the pixmap.
class TrayOnSessionBus : public testing::Test {
 protected:
  // The tests address entries by id: Eins is 1, Zwei is 2 and the first extra entry is 3, while 0
  // is the root. The actions capture the fixture, which outlives the icon because each RunningIcon
  // is a local of the test body.
  std::shared_ptr<tray::Icon> make_icon(std::vector<tray::MenuItem> extra = {}) {
    std::vector<tray::MenuItem> menu{
        {"Eins", [this](tray::Icon&, const tray::MenuItem& item) { clicks.add(item.text); }},
        {"Zwei", [this](tray::Icon&, const tray::MenuItem& item) { clicks.add(item.text); }},
    };
    for (auto& item : extra) menu.push_back(std::move(item));
    return std::make_shared<tray::Icon>("TestApp", "Test Title",
                                        tray::Image::filled(3, 2, {1, 2, 3}), std::move(menu));
  }

  // Each test gets a new fixture and so a daemon of its own, which lets one test kill its bus
  // without touching the others.
  SessionBus bus;
  Lines clicks;
};

TEST_F(TrayOnSessionBus, RegistersAndShowsItsPropertiesAndMenu) {
  Watcher watcher(bus.address());
  RunningIcon running(make_icon(), bus.address());
  auto items = watcher.items().wait_for(1);
  ASSERT_EQ(items.size(), 1u);
  // rfind() with position 0 matches only at the start: the name must begin with this prefix and
  // the process id, and whatever follows is left open.
  EXPECT_EQ(items[0].rfind("org.kde.StatusNotifierItem-" + std::to_string(::getpid()) + "-", 0), 0u)
      << items[0];

  Host host(bus.address(), items[0]);
  auto property = [&](const char* name) { return host.item().getProperty(name).onInterface(ITEM); };
  EXPECT_EQ(property("Id").get<std::string>(), "TestApp");
  EXPECT_EQ(property("Title").get<std::string>(), "Test Title");
  EXPECT_EQ(property("Status").get<std::string>(), "Active");
  EXPECT_EQ(property("IconName").get<std::string>(), "");
  EXPECT_TRUE(property("ItemIsMenu").get<bool>());
  EXPECT_EQ(property("Menu").get<sdbus::ObjectPath>(), "/MenuBar");
  auto pixmaps = property("IconPixmap").get<std::vector<Pixmap>>();
  ASSERT_EQ(pixmaps.size(), 1u);
  EXPECT_EQ(std::get<0>(pixmaps[0]), 3);
  EXPECT_EQ(std::get<1>(pixmaps[0]), 2);
  std::vector<std::uint8_t> argb;
  // 3 x 2 pixels of four bytes each make 24 bytes, alpha first and then red, green and blue: FF 01
  // 02 03 six times.
  for (int i = 0; i < 6; ++i) argb.insert(argb.end(), {0xFF, 1, 2, 3});
  EXPECT_EQ(std::get<2>(pixmaps[0]), argb);

  EXPECT_EQ(host.menu().getProperty("Version").onInterface(MENU).get<std::uint32_t>(), 3u);
  auto layout = host.layout();
  EXPECT_EQ(std::get<0>(layout), 0);
  EXPECT_EQ(tray_test::labels(layout), (std::vector<std::string>{"Eins", "Zwei"}));

  std::vector<sdbus::Struct<std::int32_t, tray_test::Properties>> group;
  host.menu()
      .callMethod("GetGroupProperties")
      .onInterface(MENU)
      .withArguments(std::vector<std::int32_t>{2}, std::vector<std::string>{"label"})
      .storeResultsTo(group);
  ASSERT_EQ(group.size(), 1u);
  EXPECT_EQ(std::get<0>(group[0]), 2);
  EXPECT_EQ(std::get<1>(group[0])["label"].get<std::string>(), "Zwei");

  sdbus::Variant label;
  host.menu()
      .callMethod("GetProperty")
      .onInterface(MENU)
      .withArguments(std::int32_t{1}, std::string("label"))
      .storeResultsTo(label);
  EXPECT_EQ(label.get<std::string>(), "Eins");
}

// Panels built on libdbusmenu send EventGroup and AboutToShowGroup; GNOME and Plasma send
// Event and AboutToShow. The data variant's type differs between them and is ignored.
TEST_F(TrayOnSessionBus, EveryKindOfClickCallsTheEntry) {
  Watcher watcher(bus.address());
  RunningIcon running(make_icon(), bus.address());
  Host host(bus.address(), watcher.items().wait_for(1).at(0));

  // Starts as true so that the check fails if the reply never sets it.
  bool update = true;
  host.menu()
      .callMethod("AboutToShow")
      .onInterface(MENU)
      .withArguments(std::int32_t{0})
      .storeResultsTo(update);
  EXPECT_FALSE(update);
  std::vector<std::int32_t> updates;
  std::vector<std::int32_t> id_errors;
  host.menu()
      .callMethod("AboutToShowGroup")
      .onInterface(MENU)
      .withArguments(std::vector<std::int32_t>{0, 1, 99})
      .storeResultsTo(updates, id_errors);
  // The known ids 0 and 1 are accepted; only 99 comes back as an error.
  EXPECT_EQ(id_errors, std::vector<std::int32_t>{99});

  // Without storeResultsTo(), sdbus sends the call when the temporary goes at the end of the
  // statement. An error reply is thrown from there, which the click on id 7 below relies on.
  auto event = [&](std::int32_t id, const char* kind, const sdbus::Variant& data) {
    host.menu().callMethod("Event").onInterface(MENU).withArguments(id, std::string(kind), data,
                                                                    std::uint32_t{0});
  };
  event(0, "opened", sdbus::Variant(std::int32_t{0}));
  event(1, "clicked", sdbus::Variant(std::int32_t{0}));
  event(2, "clicked", sdbus::Variant(std::string()));
  event(1, "hovered", sdbus::Variant(std::string()));
  event(0, "closed", sdbus::Variant(std::string()));

  using GroupEvent = sdbus::Struct<std::int32_t, std::string, sdbus::Variant, std::uint32_t>;
  // The unknown id 7 is reported but must not keep the click on 2 in the same group from working.
  std::vector<GroupEvent> group{{0, "opened", sdbus::Variant(std::int32_t{0}), 0},
                                {2, "clicked", sdbus::Variant(std::int32_t{0}), 0},
                                {7, "clicked", sdbus::Variant(std::int32_t{0}), 0}};
  std::vector<std::int32_t> group_errors;
  host.menu()
      .callMethod("EventGroup")
      .onInterface(MENU)
      .withArguments(group)
      .storeResultsTo(group_errors);
  EXPECT_EQ(group_errors, std::vector<std::int32_t>{7});

  try {
    event(7, "clicked", sdbus::Variant(std::int32_t{0}));
    ADD_FAILURE() << "a click on an unknown entry was accepted";
  } catch (const sdbus::Error& error) {
    EXPECT_EQ(error.getName(), "com.canonical.dbusmenu.Error.UnknownId");
  }
  // all() does not wait, so the clicks must be recorded by the time the calls have been answered.
  // Ids 1 and 2 through Event and 2 through EventGroup make three; "hovered" and the unknown id
  // add none.
  EXPECT_EQ(clicks.all(), (std::vector<std::string>{"Eins", "Zwei", "Zwei"}));
}

// A panel that starts after the icon, or restarts, gets the icon registered again.
TEST_F(TrayOnSessionBus, RegistersWheneverAWatcherAppears) {
  // No watcher exists yet, so the icon has to report why it is not shown and keep running.
  RunningIcon running(make_icon(), bus.address());
  auto reasons = running.not_shown().wait_for(1);
  ASSERT_EQ(reasons.size(), 1u);
  EXPECT_NE(reasons[0].find("org.kde.StatusNotifierWatcher"), std::string::npos) << reasons[0];

  std::string name;
  {
    Watcher first(bus.address());
    auto items = first.items().wait_for(1);
    ASSERT_EQ(items.size(), 1u);
    name = items[0];
  }
  // Waiting for this report proves that the icon noticed the first watcher's end before the second
  // one takes the name.
  EXPECT_TRUE(running.not_shown().wait_for_text("ist verschwunden"));
  Watcher second(bus.address());
  // The second watcher's list starts empty: exactly one registration is expected, under the same
  // bus name as before.
  EXPECT_EQ(second.items().wait_for(1), std::vector<std::string>{name});
}

TEST_F(TrayOnSessionBus, StopRemovesTheItemFromTheBus) {
  Watcher watcher(bus.address());
  auto icon = make_icon({{"Ende", [](tray::Icon& self, const tray::MenuItem&) { self.stop(); }}});
  RunningIcon running(icon, bus.address());
  const auto name = watcher.items().wait_for(1).at(0);
  Host host(bus.address(), name);
  ASSERT_TRUE(host.has_owner(name));

  // Chosen from its own menu: the action stops the icon on the icon's own thread.
  host.menu().callMethod("Event").onInterface(MENU).withArguments(
      std::int32_t{3}, std::string("clicked"), sdbus::Variant(std::int32_t{0}), std::uint32_t{0});
  // Asked before finish(), which would hang if stopping from the icon's own thread did not work.
  EXPECT_TRUE(running.returns());
  EXPECT_EQ(running.finish(), nullptr);
  // The host has a connection of its own and can still ask the bus after the icon has left it.
  EXPECT_FALSE(host.has_owner(name));
}

TEST_F(TrayOnSessionBus, StopFromAnotherThreadEndsTheRun) {
  Watcher watcher(bus.address());
  auto icon = make_icon();
  RunningIcon running(icon, bus.address());
  // Makes stop() meet an icon that is already registered; the stop that comes before run() has its
  // own test.
  watcher.items().wait_for(1);
  icon->stop();
  EXPECT_TRUE(running.returns());
  EXPECT_EQ(running.finish(), nullptr);
}

TEST_F(TrayOnSessionBus, StopBeforeRunMakesRunReturnAtOnce) {
  auto icon = make_icon();
  // The early stop has to be remembered: run() is called on the test's own thread here and would
  // block it otherwise. The second run() must throw, as an icon runs only once.
  icon->stop();
  icon->run({bus.address(), {}});
  EXPECT_THROW(icon->run({bus.address(), {}}), tray::Error);
}

TEST_F(TrayOnSessionBus, FailingActionEndsTheRunWithItsFailure) {
  Watcher watcher(bus.address());
  auto throwing = [](tray::Icon&, const tray::MenuItem&) { throw std::runtime_error("kaputt"); };
  RunningIcon running(make_icon({{"Fehler", throwing}}), bus.address());
  Host host(bus.address(), watcher.items().wait_for(1).at(0));
  // An error reply would throw here and fail the test, so the click must be answered normally
  // although its action throws.
  host.menu().callMethod("Event").onInterface(MENU).withArguments(
      std::int32_t{3}, std::string("clicked"), sdbus::Variant(std::int32_t{0}), std::uint32_t{0});
  auto failure = running.finish();
  ASSERT_NE(failure, nullptr);
  EXPECT_EQ(message_of(failure), "ein Menüeintrag des Symbols TestApp ist fehlgeschlagen: kaputt");
}

TEST_F(TrayOnSessionBus, LostBusEndsTheRunWithAnError) {
  Watcher watcher(bus.address());
  RunningIcon running(make_icon(), bus.address());
  watcher.items().wait_for(1);
  // Returns once the daemon has been reaped. The watcher loses its connection as well and ends its
  // loop by itself.
  bus.kill();
  auto failure = running.finish();
  ASSERT_NE(failure, nullptr);
  EXPECT_NE(message_of(failure).find("Verbindung zum Sitzungsbus von"), std::string::npos)
      << message_of(failure);
}

// The idle icon blocks in the bus's event loop: its thread is never scheduled.
TEST_F(TrayOnSessionBus, IdleIconNeverWakesUp) {
  Watcher watcher(bus.address());
  RunningIcon running(make_icon(), bus.address());
  watcher.items().wait_for(1);
  // Sums the voluntary and involuntary context switches the kernel counts for the icon's thread.
  // If the status file cannot be read the sum is 0, which the check on before catches, as two
  // zeros would compare equal.
  auto switches = [&] {
    std::ifstream status("/proc/self/task/" + std::to_string(running.tid()) + "/status");
    std::string line;
    long total = 0;
    while (std::getline(status, line)) {
      if (line.find("ctxt_switches:") != std::string::npos)
        total += std::stol(line.substr(line.find(':') + 1));
    }
    return total;
  };
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the registration's reply
  const long before = switches();
  ASSERT_GT(before, 0) << "no status for thread " << running.tid();
  std::this_thread::sleep_for(std::chrono::seconds(2));
  // Equality is strict: a single wake-up within the two seconds, for instance by a polling timer,
  // raises the count.
  EXPECT_EQ(switches(), before);
}

}  // namespace
