// tray/tray.h: an icon in the desktop's notification area with a menu of text entries.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace tray {

// Every failure of the icon: no notification-area bus, a lost connection, a failing menu
// action. The message says what failed; the cause, where there is one, is nested.
class Error : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The machine has no desktop session to show the icon in: no session bus is named
// (DBUS_SESSION_BUS_ADDRESS unset) and none is found in its usual place. Not a fault of the
// icon or the bus, unlike the other failures.
class NoSession : public Error {
 public:
  using Error::Error;
};

struct Rgb {
  std::uint8_t red = 0;
  std::uint8_t green = 0;
  std::uint8_t blue = 0;
};

// An image of 8-bit RGB pixels, row after row, three bytes a pixel.
struct Image {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> rgb;

  // An image of the given size, every pixel `colour`. Throws Error when a side is not
  // positive.
  static Image filled(int width, int height, Rgb colour);
};

class Icon;

// One menu entry. Choosing it calls `action` on the thread that runs the icon, with the
// icon and the entry itself.
struct MenuItem {
  std::string text;
  std::function<void(Icon& icon, const MenuItem& item)> action;
};

// Where the icon is shown on Linux desktops; unused elsewhere.
struct LinuxOptions {
  // The D-Bus address to use; empty: the user's session bus, as the environment names it.
  std::string bus_address;
};

// How and where run() shows the icon.
struct RunOptions {
  LinuxOptions linux_options;
  // Called on the running thread whenever the icon is not shown although the icon runs
  // (no notification area yet, or the one there was went away; on Windows no taskbar, as
  // in a session without a desktop); `reason` says which. The icon goes on waiting and
  // shows itself as soon as a notification area appears.
  std::function<void(const std::string& reason)> on_not_shown;
};

// A notification-area icon. Made once, run once.
//
// Threads: run() on any one thread, which it keeps until the icon is stopped; the menu
// actions run on that thread. stop() and the accessors from any thread, at any time.
// Destroying an Icon while run() is under way is not allowed: keep it in a shared_ptr that
// the running thread holds as well.
class Icon {
 public:
  // `id` names the application to the notification area, `title` is shown to the user,
  // `menu` is shown in this order.
  Icon(std::string id, std::string title, Image image, std::vector<MenuItem> menu);
  ~Icon();
  Icon(const Icon&) = delete;
  Icon& operator=(const Icon&) = delete;

  const std::string& id() const;
  const std::string& title() const;
  const Image& image() const;
  const std::vector<MenuItem>& menu() const;

  // Shows the icon and calls the action of each chosen entry, until stop(); then removes
  // the icon and returns. Without a notification area it waits for one to appear, telling
  // options.on_not_shown. Returns at once when stop() came first. Throws Error when the
  // icon cannot be run (NoSession when there is no desktop session; a named bus that cannot be
  // reached, the connection is lost, no window can be made, an
  // action threw, run() called a second time); the icon is then gone as well. Names the calling thread
  // "quillhold-tray" (shown by top -H and debuggers) where the system has thread names.
  void run(const RunOptions& options = {});

  // Makes run() return soon; never waits for it (a connection still being made is left to
  // finish on its own thread). Callable from any thread and from inside a menu action.
  // Called from a thread other than the running one, it returns once no action is running,
  // and no action starts afterwards.
  void stop();

 private:
  std::string m_id;
  std::string m_title;
  Image m_image;
  std::vector<MenuItem> m_menu;
  struct Impl;  // the platform's part: tray_dbus.cpp / tray_windows.cpp
  std::unique_ptr<Impl> m_impl;
};

}  // namespace tray
