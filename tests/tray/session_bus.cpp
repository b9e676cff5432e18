// tray/session_bus.cpp (tests): the private bus daemon, the watcher and the host.
#include "tray/session_bus.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <stdexcept>

// Gives tray tests a D-Bus world of their own. SessionBus starts a dbus-daemon and learns its
// address through a pipe; Watcher and Host then connect to that address, one to receive
// registrations on its own thread, the other to make blocking calls as a panel would. Lines
// carries results from such threads to the waiting test under a mutex.
extern char** environ;

namespace tray_test {
namespace {

// Serves both as the bus name and as the interface name.
constexpr const char* WATCHER_NAME = "org.kde.StatusNotifierWatcher";

void write_config(const std::filesystem::path& file, const std::filesystem::path& socket) {
  std::ofstream out(file);
  out << R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:path=)"
      << socket.string() << R"(</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
)";
  // Flushing here brings out a failed write, which would otherwise surface only as a daemon that
  // does not start.
  if (!out.flush()) throw std::runtime_error("cannot write " + file.string());
}

// Reads the first line the daemon prints: its address, written once it listens.
std::string read_line(int fd) {
  std::string line;
  char c = 0;
  while (::read(fd, &c, 1) == 1 && c != '\n') line += c;
  return line;
}

}  // namespace

// The lock is released before notifying, so a woken waiter can take it at once.
void Lines::add(const std::string& line) {
  {
    std::lock_guard lock(m_mutex);
    m_lines.push_back(line);
  }
  m_added.notify_all();
}

// A timeout is no error: the lines there so far come back, and the caller has to check how many
// there are.
std::vector<std::string> Lines::wait_for(std::size_t count) const {
  std::unique_lock lock(m_mutex);
  m_added.wait_for(lock, PATIENCE, [&] { return m_lines.size() >= count; });
  return m_lines;
}

bool Lines::wait_for_text(const std::string& text) const {
  std::unique_lock lock(m_mutex);
  // The predicate runs before the first wait and searches all lines, so text added earlier counts
  // as well.
  return m_added.wait_for(lock, PATIENCE, [&] {
    for (const auto& line : m_lines) {
      if (line.find(text) != std::string::npos) return true;
    }
    return false;
  });
}

std::vector<std::string> Lines::all() const {
  std::lock_guard lock(m_mutex);
  return m_lines;
}

SessionBus::SessionBus() {
  const auto config = m_dir / "session.conf";
  write_config(config, m_dir / "bus");
  std::array<int, 2> pipe{};
  if (::pipe(pipe.data()) != 0)
    throw std::runtime_error("pipe: " + std::string(std::strerror(errno)));
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The daemon's standard output becomes the write end of the pipe, where --print-address puts the
  // address.
  posix_spawn_file_actions_adddup2(&actions, pipe[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, pipe[0]);
  // As root the daemon complains that it cannot raise its fd limit; nothing a test needs.
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  const std::string config_arg = "--config-file=" + config.string();
  // The array borrows config_arg, which therefore has to live until the spawn call.
  std::array<char*, 5> argv{const_cast<char*>("dbus-daemon"), const_cast<char*>(config_arg.c_str()),
                            const_cast<char*>("--nofork"), const_cast<char*>("--print-address"),
                            nullptr};
  const int spawned =
      ::posix_spawnp(&m_pid, "dbus-daemon", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipe[1]);
  // The parent has closed its own write end by now; otherwise a daemon that ends without printing
  // would leave this read waiting forever instead of giving an empty line.
  if (spawned == 0) m_address = read_line(pipe[0]);
  ::close(pipe[0]);
  if (spawned != 0 || m_address.empty()) {
    // The destructor does not run for a constructor that throws, so a daemon that did start is
    // ended here.
    kill();
    throw std::runtime_error("dbus-daemon --config-file=" + config.string() + " did not start");
  }
}

SessionBus::~SessionBus() { kill(); }

void SessionBus::kill() {
  if (m_pid <= 0) return;
  ::kill(m_pid, SIGTERM);
  ::waitpid(m_pid, nullptr, 0);
  // Makes a second call do nothing: the destructor after a test's own kill() must not signal an id
  // the system may have given to another process.
  m_pid = -1;
}

Watcher::Watcher(const std::string& address)
    : m_connection(sdbus::createSessionBusConnectionWithAddress(address)) {
  // The name is taken before the object exists, but calls are handled only once the loop below
  // runs, and by then the object is complete.
  m_connection->requestName(WATCHER_NAME);
  m_object = sdbus::createObject(*m_connection, "/StatusNotifierWatcher");
  m_object->registerMethod("RegisterStatusNotifierItem")
      .onInterface(WATCHER_NAME)
      .implementedAs([this](const std::string& service) { m_items.add(service); });
  m_object->registerProperty("IsStatusNotifierHostRegistered")
      .onInterface(WATCHER_NAME)
      .withGetter([] { return true; });
  m_object->registerProperty("ProtocolVersion").onInterface(WATCHER_NAME).withGetter([] {
    return std::int32_t{0};
  });
  m_object->finishRegistration();
  // A loop of our own rather than sdbus's: a bus that a test kills ends it quietly.
  m_loop = std::thread([this] {
    try {
      m_connection->enterEventLoop();
    } catch (const sdbus::Error& lost) {
      // The loss is recorded as an item line; an exception leaving the thread would end the whole
      // test program.
      m_items.add(std::string("lost: ") + lost.what());
    }
  });
}

// The loop uses the connection and m_items, so it is stopped and joined before either goes. The
// object is released before the connection it was created on.
Watcher::~Watcher() {
  m_connection->leaveEventLoop();
  m_loop.join();
  m_object.reset();
  m_connection.reset();
}

// The proxies refer to the connection, which is declared first and so is built before them and
// destroyed after them.
Host::Host(const std::string& address, const std::string& item_name)
    : m_connection(sdbus::createSessionBusConnectionWithAddress(address)),
      m_item(sdbus::createProxy(*m_connection, item_name, "/StatusNotifierItem")),
      m_menu(sdbus::createProxy(*m_connection, item_name, "/MenuBar")),
      m_bus(sdbus::createProxy(*m_connection, "org.freedesktop.DBus", "/org/freedesktop/DBus")) {}

bool Host::has_owner(const std::string& name) {
  bool owned = false;
  m_bus->callMethod("NameHasOwner")
      .onInterface("org.freedesktop.DBus")
      .withArguments(name)
      .storeResultsTo(owned);
  return owned;
}

Layout Host::layout() {
  std::uint32_t revision = 0;
  Layout layout;
  // Asks for everything below the root: parent 0, depth -1 for no limit, and an empty list for all
  // properties. The revision is read only because the reply carries it.
  m_menu->callMethod("GetLayout")
      .onInterface("com.canonical.dbusmenu")
      .withArguments(std::int32_t{0}, std::int32_t{-1}, std::vector<std::string>{})
      .storeResultsTo(revision, layout);
  return layout;
}

std::vector<std::string> labels(const Layout& layout) {
  std::vector<std::string> result;
  for (const auto& child : std::get<2>(layout)) {
    // Each child is a Layout wrapped in a variant. Only direct children are visited, and one
    // without a label, such as a separator, gives an empty string to keep positions aligned.
    auto properties = std::get<1>(child.get<Layout>());
    result.push_back(properties.count("label") ? properties["label"].get<std::string>() : "");
  }
  return result;
}

}  // namespace tray_test
