// tray/session_bus.h (tests): a private D-Bus session bus, a notification-area watcher and a
// host's view of an item, for tests of the icon on a real dbus-daemon.
#pragma once

#include "support/scratch_dir.h"

#include <sdbus-c++/sdbus-c++.h>
#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tray_test {

// How long a test waits for something the bus should bring about soon.
inline constexpr std::chrono::seconds PATIENCE{30};

// Lines that other threads add and a test waits for.
class Lines {
 public:
  void add(const std::string& line);
  // Waits (at most PATIENCE) until `count` lines are there; returns all lines so far.
  std::vector<std::string> wait_for(std::size_t count) const;
  // Waits (at most PATIENCE) until a line holds `text`; returns whether one does.
  bool wait_for_text(const std::string& text) const;
  std::vector<std::string> all() const;

 private:
  mutable std::mutex m_mutex;
  mutable std::condition_variable m_added;
  std::vector<std::string> m_lines;
};

// A dbus-daemon of the test's own, with a private configuration, listening on a socket in a
// scratch directory. Ended by the destructor, or earlier by kill().
class SessionBus {
 public:
  SessionBus();  // throws std::runtime_error when the daemon does not start
  ~SessionBus();
  SessionBus(const SessionBus&) = delete;
  SessionBus& operator=(const SessionBus&) = delete;

  const std::string& address() const { return m_address; }
  void kill();

 private:
  test_support::ScratchDir m_dir{"quillhold-bus-"};
  pid_t m_pid = -1;
  std::string m_address;
};

// The StatusNotifierWatcher a notification area owns, played by the test: it owns the name
// org.kde.StatusNotifierWatcher while it lives and records every registered item.
class Watcher {
 public:
  explicit Watcher(const std::string& address);
  ~Watcher();
  Watcher(const Watcher&) = delete;
  Watcher& operator=(const Watcher&) = delete;

  // The bus names of the items registered so far, in order.
  const Lines& items() const { return m_items; }

 private:
  Lines m_items;
  std::unique_ptr<sdbus::IConnection> m_connection;
  std::unique_ptr<sdbus::IObject> m_object;
  std::thread m_loop;
};

using Properties = std::map<std::string, sdbus::Variant>;
using Layout = sdbus::Struct<std::int32_t, Properties, std::vector<sdbus::Variant>>;
using Pixmap = sdbus::Struct<std::int32_t, std::int32_t, std::vector<std::uint8_t>>;

// What a panel sees of one item: proxies for the item, its menu and the bus itself, on a
// connection of their own without an event loop (calls only).
class Host {
 public:
  Host(const std::string& address, const std::string& item_name);

  sdbus::IProxy& item() { return *m_item; }
  sdbus::IProxy& menu() { return *m_menu; }
  bool has_owner(const std::string& name);
  Layout layout();

 private:
  std::unique_ptr<sdbus::IConnection> m_connection;
  std::unique_ptr<sdbus::IProxy> m_item;
  std::unique_ptr<sdbus::IProxy> m_menu;
  std::unique_ptr<sdbus::IProxy> m_bus;
};

// The labels of a layout's children, in order.
std::vector<std::string> labels(const Layout& layout);

}  // namespace tray_test
