/*
 * Runs the monitor listing and Open against the X server of the fixture, whose monitors and pixels
 * the test sets through Paint. Each monitor's area gets its own colour, so the colour and width of
 * a captured frame show which monitor an index opened. The last test works without a server: it
 * changes DISPLAY and expects both Monitors and Open to report an unavailable desktop.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <stop_token>
#include <string>
#include <vector>

#include "capture/capture.h"
#include "capture/x11_fixture.h"

namespace ovrix::capture::testing {
namespace {

using MonitorsX11Test = X11Test;

TEST_F(MonitorsX11Test, ListsTheMonitorsPrimaryFirstAndOpensEachByIndex) {
  MakeDPIAware();  // nothing to do on X11; the listing works as before

  auto plain = Monitors();
  ASSERT_TRUE(plain) << plain.error().Message();
  // Before the test sets up monitors, the whole 1280 x 800 screen is listed as a single one.
  EXPECT_EQ(*plain, (std::vector<Monitor>{{.Index = 0, .X = 0, .Y = 0, .W = 1280, .H = 800}}));

  // The primary on the right: it comes first, then the left one.
  Paint().SetMonitor("LEFT", 0, 0, 500, 800, false, false);
  Paint().SetMonitor("RIGHT", 500, 100, 780, 700, true, true);
  auto two = Monitors();
  ASSERT_TRUE(two) << two.error().Message();
  EXPECT_EQ(*two, (std::vector<Monitor>{
                      {.Index = 0, .X = 500, .Y = 100, .W = 780, .H = 700, .Primary = true},
                      {.Index = 1, .X = 0, .Y = 0, .W = 500, .H = 800, .Primary = false},
                  }));

  Paint().Fill(0, 0, 500, 800, 0xff0000);
  Paint().Fill(500, 0, 780, 800, 0x00ff00);
  // Index 0 is now the right monitor, so it must be green and 780 wide, although it doesn't start
  // at the screen's origin.
  for (const auto& [index, colour, width] :
       {std::tuple{0, 0x00ff00U, 780}, std::tuple{1, 0xff0000U, 500}}) {
    auto capturer = Open(index);
    ASSERT_TRUE(capturer) << capturer.error().Message();
    auto frame = (*capturer)->Next(std::stop_token{});
    ASSERT_TRUE(frame) << frame.error().Message();
    EXPECT_EQ(frame->W, width);
    EXPECT_EQ(PixelAt(*frame, 0, 0), colour) << "monitor " << index;
    // Together the two corners catch a shifted grab: the left monitor ends at X 499, and one pixel
    // further right is already green.
    EXPECT_EQ(PixelAt(*frame, frame->W - 1, frame->H - 1), colour) << "monitor " << index;
  }

  for (int index : {2, -1}) {
    auto capturer = Open(index);
    ASSERT_FALSE(capturer) << index;
    EXPECT_EQ(capturer.error().Message(), "capture: monitor gone");
  }
}

// No server is needed to see that there is none.
TEST(MonitorsNoDisplayTest, AMissingDisplayIsAnUnavailableDesktop) {
  struct Case {
    const char* display;  // null: unset
    std::string mentions;
  };
  for (const Case& c : {Case{nullptr, "DISPLAY is not set"}, Case{"nosuch:none", "nosuch:none"}}) {
    if (c.display == nullptr) {
      unsetenv("DISPLAY");
    } else {
      setenv("DISPLAY", c.display, 1);
    }
    auto monitors = Monitors();
    ASSERT_FALSE(monitors);
    EXPECT_TRUE(core::Is(monitors.error(), ErrDesktopUnavailable)) << monitors.error().Message();
    // The message has to name the cause: the missing variable, or the display that couldn't be
    // opened.
    EXPECT_NE(monitors.error().Message().find(c.mentions), std::string::npos)
        << monitors.error().Message();
    auto capturer = Open(0);
    ASSERT_FALSE(capturer);
    EXPECT_TRUE(core::Is(capturer.error(), ErrDesktopUnavailable)) << capturer.error().Message();
  }
}

}  // namespace
}  // namespace ovrix::capture::testing
