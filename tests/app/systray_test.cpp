// app/systray_test.cpp: SystrayApp's icon, menu operations and running flag, without a bus.
#include "app/systray.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace {

TEST(SystrayApp, CreateSystrayMakesTheGreenIconWithItsMenu) {
  app::SystrayApp app([] {});
  // The constructor makes no icon; create_systray does.
  EXPECT_EQ(app.icon(), nullptr);
  app.create_systray();
  const tray::Icon* icon = app.icon();
  ASSERT_NE(icon, nullptr);
  EXPECT_EQ(icon->id(), "MeinApp");
  EXPECT_EQ(icon->title(), "Meine Anwendung");
  EXPECT_EQ(icon->image().width, 64);
  EXPECT_EQ(icon->image().height, 64);
  // Three bytes a pixel, 12288 in all. The loop below reads three at a time and relies on this
  // size, so a wrong one stops the test here.
  ASSERT_EQ(icon->image().rgb.size(), 64u * 64u * 3u);
  for (std::size_t i = 0; i < icon->image().rgb.size(); i += 3) {
    // Widened to int so that a failure prints numbers instead of characters.
    const std::vector<int> pixel{icon->image().rgb[i], icon->image().rgb[i + 1],
                                 icon->image().rgb[i + 2]};
    ASSERT_EQ(pixel, (std::vector<int>{0, 128, 0})) << "pixel " << i / 3;
  }
  std::vector<std::string> texts;
  for (const auto& item : icon->menu()) texts.push_back(item.text);
  EXPECT_EQ(texts, (std::vector<std::string>{"Anzeigen", "Verstecken", "Beenden"}));
}

// Each entry's action is the operation of its row; choosing "Anzeigen" or "Verstecken"
// changes nothing, "Beenden" ends the application once.
TEST(SystrayApp, EntriesWriteTheirLines) {
  struct Case {
    std::size_t entry;
    const char* line;
    bool running_after;
    int ends_after;
  };
  const Case cases[] = {
      {0, "Fenster anzeigen\n", true, 0},
      {1, "Fenster verstecken\n", true, 0},
      {2, "Anwendung beenden\n", false, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    // Fresh for each row, so ends_after counts the calls caused by this one entry.
    int ends = 0;
    app::SystrayApp app([&ends] { ++ends; });
    app.create_systray();
    // icon() gives only const access, but an action takes a mutable icon. The cast lets the test
    // call the action directly, with no bus or icon thread involved.
    auto& icon = const_cast<tray::Icon&>(*app.icon());
    const auto& item = icon.menu().at(c.entry);
    testing::internal::CaptureStdout();
    item.action(icon, item);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), c.line);
    EXPECT_EQ(app.running(), c.running_after);
    EXPECT_EQ(ends, c.ends_after);
  }
}

// Quitting before create_systray must work as well: there is no icon to stop, but the end callback
// still runs once.
TEST(SystrayApp, QuitWithoutIconWritesItsLineAndClearsRunning) {
  int ends = 0;
  app::SystrayApp app([&ends] { ++ends; });
  testing::internal::CaptureStdout();
  app.quit_application();
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "Anwendung beenden\n");
  EXPECT_FALSE(app.running());
  EXPECT_EQ(app.icon(), nullptr);
  EXPECT_EQ(ends, 1);
  app.wait_for_quit();  // returns at once: running is already false
}

TEST(SystrayApp, WaitForQuitReturnsAfterQuitFromAnotherThread) {
  app::SystrayApp app([] {});
  testing::internal::CaptureStdout();
  // The quit may come before or after the wait begins; wait_for_quit has to return in both orders.
  std::thread quitter([&app] { app.quit_application(); });
  app.wait_for_quit();
  quitter.join();
  // Ends the capture and drops its text. This follows the join so that the other thread has
  // finished writing.
  testing::internal::GetCapturedStdout();
  EXPECT_FALSE(app.running());
}

}  // namespace
