// tray/tray_dbus.cpp: the icon on Linux desktops: a StatusNotifierItem with a
// com.canonical.dbusmenu menu on the session D-Bus, registered with the
// StatusNotifierWatcher that the notification area owns.
#include "tray/tray.h"

#include <pthread.h>
#include <sdbus-c++/sdbus-c++.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

namespace tray {
namespace {

constexpr const char* ITEM_PATH = "/StatusNotifierItem";
constexpr const char* ITEM_INTERFACE = "org.kde.StatusNotifierItem";
constexpr const char* MENU_PATH = "/MenuBar";
constexpr const char* MENU_INTERFACE = "com.canonical.dbusmenu";
constexpr const char* WATCHER_NAME = "org.kde.StatusNotifierWatcher";
constexpr const char* WATCHER_PATH = "/StatusNotifierWatcher";
constexpr const char* THREAD_NAME = "quillhold-tray";  // at most 15 characters
constexpr const char* UNKNOWN_ID = "com.canonical.dbusmenu.Error.UnknownId";

using Pixmap = sdbus::Struct<std::int32_t, std::int32_t, std::vector<std::uint8_t>>;
using ToolTip = sdbus::Struct<std::string, std::vector<Pixmap>, std::string, std::string>;
using Properties = std::map<std::string, sdbus::Variant>;
using Layout = sdbus::Struct<std::int32_t, Properties, std::vector<sdbus::Variant>>;
using MenuEvent = sdbus::Struct<std::int32_t, std::string, sdbus::Variant, std::uint32_t>;

// The host reads the pixmap as A, R, G, B bytes per pixel, row after row.
std::vector<Pixmap> argb_pixmap(const Image& image) {
  std::vector<std::uint8_t> argb;
  argb.reserve(image.rgb.size() / 3 * 4);
  for (std::size_t i = 0; i + 2 < image.rgb.size(); i += 3) {
    argb.insert(argb.end(), {0xFF, image.rgb[i], image.rgb[i + 1], image.rgb[i + 2]});
  }
  return {Pixmap{image.width, image.height, std::move(argb)}};
}

// Several icons may live in one process one after the other; each gets a name of its own.
std::string item_bus_name() {
  static std::atomic<int> instance{0};
  return "org.kde.StatusNotifierItem-" + std::to_string(::getpid()) + "-" +
         std::to_string(++instance);
}

// The bus as the user would name it in a report.
std::string describe_bus(const std::string& address) {
  if (!address.empty()) return "dem Bus unter " + address;
  const char* session = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (session) return "dem Sitzungsbus unter " + std::string(session);
  return "dem Sitzungsbus (DBUS_SESSION_BUS_ADDRESS ist nicht gesetzt)";
}

std::unique_ptr<sdbus::IConnection> connect(const std::string& address, const std::string& name) {
  std::unique_ptr<sdbus::IConnection> connection;
  try {
    connection = address.empty() ? sdbus::createSessionBusConnection()
                                 : sdbus::createSessionBusConnectionWithAddress(address);
  } catch (const sdbus::Error&) {
    // Nothing named a bus and there is none in the usual place: a machine without a desktop
    // session, such as a server or a system service.
    const char* session = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    if (address.empty() && (!session || !*session))
      std::throw_with_nested(NoSession("keine Desktop-Sitzung (kein Sitzungsbus; "
                                       "DBUS_SESSION_BUS_ADDRESS ist nicht gesetzt)"));
    std::throw_with_nested(Error("keine Verbindung zu " + describe_bus(address)));
  }
  try {
    connection->requestName(name);
  } catch (const sdbus::Error&) {
    std::throw_with_nested(Error("den Namen " + name + " auf " + describe_bus(address) +
                                 " zu belegen ist nicht möglich"));
  }
  return connection;
}

Properties only(Properties all, const std::vector<std::string>& names) {
  if (names.empty()) return all;
  Properties chosen;
  for (const auto& name : names) {
    if (auto found = all.find(name); found != all.end()) chosen.insert(*found);
  }
  return chosen;
}

}  // namespace

// The shared state between the running thread and stop(), and the D-Bus objects of one run.
struct Icon::Impl {
  explicit Impl(Icon& owner) : m_owner(owner) {}

  Icon& m_owner;
  std::mutex m_state_mutex;  // guards the four fields below; never held while connecting
  bool m_started = false;
  bool m_stop_requested = false;
  std::thread::id m_run_thread;
  sdbus::IConnection* m_connection = nullptr;  // set while the event loop may run
  std::mutex m_action_mutex;                   // held while a menu action runs
  std::exception_ptr m_action_failure;         // running thread only

  // The objects of the current run (running thread only).
  RunOptions m_options;
  std::string m_bus_name;
  std::unique_ptr<sdbus::IObject> m_item;
  std::unique_ptr<sdbus::IObject> m_menu;
  std::unique_ptr<sdbus::IProxy> m_watcher;
  sdbus::Slot m_watcher_match;

  bool begin_run();
  bool publish(sdbus::IConnection* connection);
  void serve(sdbus::IConnection& connection);
  void add_item(sdbus::IConnection& connection);
  void add_item_calls(sdbus::IObject& item);
  void add_menu(sdbus::IConnection& connection);
  void add_menu_layout(sdbus::IObject& menu);
  void add_menu_events(sdbus::IObject& menu);
  void follow_watcher(sdbus::IConnection& connection);
  void register_with_watcher();
  void not_shown(const std::string& reason) const;
  void drop_objects();

  bool known(std::int32_t id) const;
  Properties properties_of(std::int32_t id) const;
  Layout layout_of(std::int32_t id, std::int32_t depth,
                   const std::vector<std::string>& names) const;
  void on_event(std::int32_t id, const std::string& event_id);
};

Icon::Icon(std::string id, std::string title, Image image, std::vector<MenuItem> menu)
    : m_id(std::move(id)),
      m_title(std::move(title)),
      m_image(std::move(image)),
      m_menu(std::move(menu)),
      m_impl(std::make_unique<Impl>(*this)) {}

Icon::~Icon() = default;

void Icon::run(const RunOptions& options) {
  if (!m_impl->begin_run()) return;
  ::pthread_setname_np(::pthread_self(), THREAD_NAME);
  m_impl->m_options = options;
  m_impl->m_bus_name = item_bus_name();
  // Connecting may block for long on a frozen bus: no lock is held meanwhile, and stop()
  // does not wait for it.
  auto connection = connect(options.linux_options.bus_address, m_impl->m_bus_name);
  // The objects go before their connection, however serve() ends.
  struct DropObjects {
    Impl& impl;
    ~DropObjects() { impl.drop_objects(); }
  } drop_objects{*m_impl};
  m_impl->serve(*connection);
  if (m_impl->m_action_failure) {
    try {
      std::rethrow_exception(m_impl->m_action_failure);
    } catch (const std::exception&) {
      std::throw_with_nested(Error("ein Menüeintrag des Symbols " + m_id + " ist fehlgeschlagen"));
    }
  }
}

void Icon::stop() {
  bool on_run_thread = false;
  {
    std::lock_guard lock(m_impl->m_state_mutex);
    m_impl->m_stop_requested = true;
    on_run_thread = m_impl->m_run_thread == std::this_thread::get_id();
    if (m_impl->m_connection) m_impl->m_connection->leaveEventLoop();
  }
  // A running action finishes before stop() returns; actions are short, so this is bounded.
  if (!on_run_thread) std::lock_guard wait_for_action(m_impl->m_action_mutex);
}

bool Icon::Impl::begin_run() {
  std::lock_guard lock(m_state_mutex);
  if (m_started) throw Error("das Symbol " + m_owner.m_id + " lief schon einmal");
  m_started = true;
  m_run_thread = std::this_thread::get_id();
  return !m_stop_requested;
}

bool Icon::Impl::publish(sdbus::IConnection* connection) {
  std::lock_guard lock(m_state_mutex);
  m_connection = m_stop_requested ? nullptr : connection;
  return m_connection != nullptr;
}

void Icon::Impl::serve(sdbus::IConnection& connection) {
  try {
    add_item(connection);
    add_menu(connection);
    follow_watcher(connection);
  } catch (const sdbus::Error&) {
    std::throw_with_nested(Error("das Symbol " + m_owner.m_id + " kann nicht auf " + m_bus_name +
                                 " gelegt werden"));
  }
  if (!publish(&connection)) return;
  // stop() must never reach a connection that is gone.
  struct Unpublish {
    Impl& impl;
    ~Unpublish() { impl.publish(nullptr); }
  } unpublish{*this};
  register_with_watcher();
  try {
    connection.enterEventLoop();
  } catch (const sdbus::Error&) {
    std::throw_with_nested(Error("Verbindung zum Sitzungsbus von " + m_bus_name + " verloren"));
  }
}

void Icon::Impl::drop_objects() {
  m_watcher_match.reset();
  m_watcher.reset();
  m_menu.reset();
  m_item.reset();
}

void Icon::Impl::add_item(sdbus::IConnection& connection) {
  m_item = sdbus::createObject(connection, ITEM_PATH);
  auto& item = *m_item;
  const Icon& icon = m_owner;
  auto text = [&item](const char* name, std::string value) {
    item.registerProperty(name).onInterface(ITEM_INTERFACE).withGetter([value] { return value; });
  };
  text("Category", "ApplicationStatus");
  text("Id", icon.m_id);
  text("Title", icon.m_title);
  text("Status", "Active");
  text("IconName", "");  // empty, so that hosts draw the pixmap
  text("IconThemePath", "");
  text("OverlayIconName", "");
  text("AttentionIconName", "");
  text("AttentionMovieName", "");
  item.registerProperty("WindowId").onInterface(ITEM_INTERFACE).withGetter([] {
    return std::int32_t{0};
  });
  item.registerProperty("ItemIsMenu").onInterface(ITEM_INTERFACE).withGetter([] { return true; });
  item.registerProperty("Menu").onInterface(ITEM_INTERFACE).withGetter([] {
    return sdbus::ObjectPath(MENU_PATH);
  });
  const auto pixmap = argb_pixmap(icon.m_image);
  item.registerProperty("IconPixmap").onInterface(ITEM_INTERFACE).withGetter([pixmap] {
    return pixmap;
  });
  for (const char* name : {"OverlayIconPixmap", "AttentionIconPixmap"}) {
    item.registerProperty(name).onInterface(ITEM_INTERFACE).withGetter([] {
      return std::vector<Pixmap>{};
    });
  }
  const ToolTip tool_tip{"", {}, icon.m_title, ""};
  item.registerProperty("ToolTip").onInterface(ITEM_INTERFACE).withGetter([tool_tip] {
    return tool_tip;
  });
  add_item_calls(item);
  item.finishRegistration();
}

void Icon::Impl::add_item_calls(sdbus::IObject& item) {
  // The menu is the icon's only action: hosts open it on every click (ItemIsMenu).
  for (const char* name : {"ContextMenu", "Activate", "SecondaryActivate"}) {
    item.registerMethod(name)
        .onInterface(ITEM_INTERFACE)
        .implementedAs([](std::int32_t, std::int32_t) {});
  }
  item.registerMethod("Scroll")
      .onInterface(ITEM_INTERFACE)
      .implementedAs([](std::int32_t, const std::string&) {});
  for (const char* name :
       {"NewTitle", "NewIcon", "NewAttentionIcon", "NewOverlayIcon", "NewToolTip"}) {
    item.registerSignal(name).onInterface(ITEM_INTERFACE);
  }
  item.registerSignal("NewStatus").onInterface(ITEM_INTERFACE).withParameters<std::string>();
}

void Icon::Impl::add_menu(sdbus::IConnection& connection) {
  m_menu = sdbus::createObject(connection, MENU_PATH);
  auto& menu = *m_menu;
  menu.registerProperty("Version").onInterface(MENU_INTERFACE).withGetter([] {
    return std::uint32_t{3};
  });
  menu.registerProperty("TextDirection").onInterface(MENU_INTERFACE).withGetter([] {
    return std::string("ltr");
  });
  menu.registerProperty("Status").onInterface(MENU_INTERFACE).withGetter([] {
    return std::string("normal");
  });
  menu.registerProperty("IconThemePath").onInterface(MENU_INTERFACE).withGetter([] {
    return std::vector<std::string>{};
  });
  add_menu_layout(menu);
  add_menu_events(menu);
  menu.registerSignal("ItemsPropertiesUpdated")
      .onInterface(MENU_INTERFACE)
      .withParameters<std::vector<sdbus::Struct<std::int32_t, Properties>>,
                      std::vector<sdbus::Struct<std::int32_t, std::vector<std::string>>>>();
  menu.registerSignal("LayoutUpdated")
      .onInterface(MENU_INTERFACE)
      .withParameters<std::uint32_t, std::int32_t>();
  menu.registerSignal("ItemActivationRequested")
      .onInterface(MENU_INTERFACE)
      .withParameters<std::int32_t, std::uint32_t>();
  menu.finishRegistration();
}

// The menu as hosts read it: item 0 is the menu itself, its children the entries.
void Icon::Impl::add_menu_layout(sdbus::IObject& menu) {
  menu.registerMethod("GetLayout")
      .onInterface(MENU_INTERFACE)
      .implementedAs(
          [this](std::int32_t parent, std::int32_t depth, const std::vector<std::string>& names) {
            return std::tuple<std::uint32_t, Layout>{1, layout_of(parent, depth, names)};
          });
  menu.registerMethod("GetGroupProperties")
      .onInterface(MENU_INTERFACE)
      .implementedAs(
          [this](const std::vector<std::int32_t>& ids, const std::vector<std::string>& names) {
            std::vector<sdbus::Struct<std::int32_t, Properties>> result;
            for (std::int32_t id = 0; known(id); ++id) {
              const bool asked = ids.empty() || std::find(ids.begin(), ids.end(), id) != ids.end();
              if (asked) result.emplace_back(id, only(properties_of(id), names));
            }
            return result;
          });
  menu.registerMethod("GetProperty")
      .onInterface(MENU_INTERFACE)
      .implementedAs([this](std::int32_t id, const std::string& name) {
        auto all = properties_of(id);
        auto found = all.find(name);
        if (found == all.end()) {
          throw sdbus::Error("org.freedesktop.DBus.Error.InvalidArgs",
                             "menu item " + std::to_string(id) + " has no property " + name);
        }
        return found->second;
      });
}

// Hosts differ in how they announce and click: libdbusmenu panels (XFCE, waybar) use the
// group calls only, GNOME and Plasma the single ones. The data variant's type differs too
// (int32 0 or "") and carries nothing we need.
void Icon::Impl::add_menu_events(sdbus::IObject& menu) {
  menu.registerMethod("Event")
      .onInterface(MENU_INTERFACE)
      .implementedAs([this](std::int32_t id, const std::string& event_id, const sdbus::Variant&,
                            std::uint32_t) {
        if (!known(id)) throw sdbus::Error(UNKNOWN_ID, "no menu item " + std::to_string(id));
        on_event(id, event_id);
      });
  menu.registerMethod("EventGroup")
      .onInterface(MENU_INTERFACE)
      .implementedAs([this](const std::vector<MenuEvent>& events) {
        std::vector<std::int32_t> unknown;
        for (const auto& event : events) {
          const auto id = std::get<0>(event);
          if (known(id)) {
            on_event(id, std::get<1>(event));
          } else {
            unknown.push_back(id);
          }
        }
        return unknown;
      });
  menu.registerMethod("AboutToShow").onInterface(MENU_INTERFACE).implementedAs([](std::int32_t) {
    return false;  // the menu never changes
  });
  menu.registerMethod("AboutToShowGroup")
      .onInterface(MENU_INTERFACE)
      .implementedAs([this](const std::vector<std::int32_t>& ids)
                         -> std::tuple<std::vector<std::int32_t>, std::vector<std::int32_t>> {
        std::vector<std::int32_t> unknown;
        for (auto id : ids) {
          if (!known(id)) unknown.push_back(id);
        }
        return {std::vector<std::int32_t>{}, unknown};
      });
}

// Registers whenever the watcher gets an owner: a notification area that starts after us,
// or one that restarts, then shows the icon too.
void Icon::Impl::follow_watcher(sdbus::IConnection& connection) {
  m_watcher = sdbus::createProxy(connection, WATCHER_NAME, WATCHER_PATH);
  const std::string rule = std::string("type='signal',sender='org.freedesktop.DBus',") +
                           "interface='org.freedesktop.DBus',member='NameOwnerChanged'," +
                           "arg0='" + WATCHER_NAME + "'";
  m_watcher_match = connection.addMatch(rule, [this](sdbus::Message& message) {
    std::string name;
    std::string old_owner;
    std::string new_owner;
    message >> name >> old_owner >> new_owner;
    if (name != WATCHER_NAME) return;
    if (new_owner.empty()) {
      not_shown("der Infobereich (" + std::string(WATCHER_NAME) + ") ist verschwunden");
    } else {
      register_with_watcher();
    }
  });
}

void Icon::Impl::register_with_watcher() {
  // Asynchronous, so that a watcher that asks the icon for its properties before it answers
  // is served meanwhile.
  try {
    m_watcher->callMethodAsync("RegisterStatusNotifierItem")
        .onInterface(WATCHER_NAME)
        .withArguments(m_bus_name)
        .uponReplyInvoke([this](const sdbus::Error* error) {
          if (!error) return;
          if (error->getName() == "org.freedesktop.DBus.Error.ServiceUnknown" ||
              error->getName() == "org.freedesktop.DBus.Error.NameHasNoOwner") {
            not_shown("noch kein Infobereich (" + std::string(WATCHER_NAME) +
                      ") auf dem Sitzungsbus");
          } else {
            not_shown("der Infobereich lehnt das Symbol ab: " + std::string(error->what()));
          }
        });
  } catch (const sdbus::Error& failure) {
    // The bus refused to send the call; the next owner of the watcher's name brings
    // another try.
    not_shown("Anmeldung beim Infobereich nicht möglich: " + std::string(failure.what()));
  }
}

void Icon::Impl::not_shown(const std::string& reason) const {
  if (m_options.on_not_shown) m_options.on_not_shown(reason);
}

bool Icon::Impl::known(std::int32_t id) const {
  return id >= 0 && static_cast<std::size_t>(id) <= m_owner.m_menu.size();
}

// Item 0 is the menu itself; the entries follow as 1, 2, 3 ...
Properties Icon::Impl::properties_of(std::int32_t id) const {
  if (!known(id)) throw sdbus::Error(UNKNOWN_ID, "no menu item " + std::to_string(id));
  if (id == 0) return {{"children-display", sdbus::Variant(std::string("submenu"))}};
  return {{"label", sdbus::Variant(m_owner.m_menu[static_cast<std::size_t>(id) - 1].text)}};
}

Layout Icon::Impl::layout_of(std::int32_t id, std::int32_t depth,
                             const std::vector<std::string>& names) const {
  std::vector<sdbus::Variant> children;
  if (id == 0 && depth != 0) {
    for (std::int32_t child = 1; known(child); ++child) {
      children.emplace_back(layout_of(child, depth - 1, names));
    }
  }
  return Layout{id, only(properties_of(id), names), std::move(children)};
}

void Icon::Impl::on_event(std::int32_t id, const std::string& event_id) {
  // "opened", "closed" and "hovered" need no answer; only a click chooses an entry.
  if (id == 0 || event_id != "clicked") return;
  std::lock_guard action(m_action_mutex);
  {
    std::lock_guard lock(m_state_mutex);
    if (m_stop_requested) return;
  }
  const MenuItem& item = m_owner.m_menu[static_cast<std::size_t>(id) - 1];
  if (!item.action) return;
  try {
    item.action(m_owner, item);
  } catch (const std::exception&) {
    m_action_failure = std::current_exception();
    m_owner.stop();
  }
}

}  // namespace tray
