// integration/systray_service_test.cpp: the built service's icon on a private session bus
// (clicked by a host played by the test), and the service on a machine without one.
#include "integration/service_harness.h"
#include "tray/session_bus.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <string>

namespace testing_support {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

constexpr const char* MENU = "com.canonical.dbusmenu";
constexpr const char* NOT_SHOWN = "Symbol im Infobereich wird nicht angezeigt";

// One repository played by the scripted restic, whose backup runs until it is stopped.
class SystrayServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::copy_file(source_path("tests/fakes/fake_restic.sh"), root / "work/quillhold_linux_64");
    fs::create_directories(fake / "repo-a");
    Json config = Json::object();
    config["LOG_LEVEL"] = nullptr;
    config["REPOSITORIES"] = Json::array({repo_record("A", "repo-a", "/data")});
    write_file(root / "config.json", config.dump(2));
  }
  std::map<std::string, std::string> env(const std::string& bus_address) {
    return {{"FAKE_RESTIC_DIR", fake.string()}, {"DBUS_SESSION_BUS_ADDRESS", bus_address}};
  }
  // The process id of restic's backup (the stand-in's second call), once it runs.
  pid_t restic_backup() {
    const auto pid_file = fake / "repo-a/call-1.pid";
    for (int i = 0; i < 1500 && read_file(pid_file).empty(); ++i) std::this_thread::sleep_for(20ms);
    return read_file(pid_file).empty() ? -1 : std::stoi(read_file(pid_file));
  }

  ScratchDir dir;
  fs::path root = dir.path();
  fs::path fake = root / "fake";
};

TEST_F(SystrayServiceTest, BeendenEndsTheServiceWithStatusZeroAndNoResticLeft) {
  write_file(fake / "repo-a/then", "while :; do sleep 0.1; done\n");
  tray_test::SessionBus bus;
  tray_test::Watcher watcher(bus.address());
  Service service(root, env(bus.address()));
  const auto items = watcher.items().wait_for(1);
  ASSERT_EQ(items.size(), 1u) << service.err();
  EXPECT_EQ(items[0], "org.kde.StatusNotifierItem-" + std::to_string(service.pid()) + "-1");
  const pid_t restic = restic_backup();
  ASSERT_TRUE(restic > 0 && process_alive(restic)) << service.err();

  tray_test::Host host(bus.address(), items[0]);
  EXPECT_EQ(tray_test::labels(host.layout()),
            (std::vector<std::string>{"Anzeigen", "Verstecken", "Beenden"}));
  for (int i = 0; i < 3; ++i) {
    host.menu().callMethod("Event").onInterface(MENU).withArguments(
        std::int32_t{1}, std::string("clicked"), sdbus::Variant(std::int32_t{0}), std::uint32_t{0});
  }
  // A panel built on libdbusmenu clicks through EventGroup. The service may be gone before
  // it could answer, so no answer is awaited.
  using Event = sdbus::Struct<std::int32_t, std::string, sdbus::Variant, std::uint32_t>;
  host.menu()
      .callMethod("EventGroup")
      .onInterface(MENU)
      .withArguments(std::vector<Event>{{3, "clicked", sdbus::Variant(std::string()), 0}})
      .dontExpectReply();

  EXPECT_EQ(service.wait_exit(), 0) << service.err();
  EXPECT_EQ(count(service.out(), "Fenster anzeigen\n"), 3u) << service.out();
  EXPECT_EQ(count(service.out(), "Anwendung beenden\n"), 1u) << service.out();
  EXPECT_FALSE(process_alive(restic));
  EXPECT_EQ(service.err().find(NOT_SHOWN), std::string::npos) << service.err();
}

TEST_F(SystrayServiceTest, WithoutSessionBusTheServiceRunsItsBackupsAndEndsOnSigterm) {
  write_file(fake / "repo-a/stdout", "{\"message_type\":\"summary\",\"files_new\":1}\n");
  Service service(root, env("unix:path=" + (root / "no-bus").string()));
  ASSERT_TRUE(service.wait_stderr("Backupprozess beendet")) << service.err();
  ASSERT_TRUE(service.wait_stderr(NOT_SHOWN)) << service.err();
  service.signal(SIGTERM);
  EXPECT_EQ(service.wait_exit(), 0);
  EXPECT_EQ(count(service.err(), NOT_SHOWN), 1u) << service.err();
  EXPECT_NE(service.err().find(NOT_SHOWN +
                               std::string(": keine Verbindung zu dem Sitzungsbus unter unix:path=")),
            std::string::npos)
      << service.err();
}

}  // namespace
}  // namespace testing_support
