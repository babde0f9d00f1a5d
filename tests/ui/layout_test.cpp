/*
 * Checks the indicator's and centred windows' placement arithmetic on plain numbers, with no
 * window created.
 */
#include "ui/layout.h"

#include <gtest/gtest.h>

namespace ovrix::ui {
namespace {

TEST(LayoutTest, TheIndicatorHangsCentredFromTheTopEdge) {
  struct Case {
    placement monitor;
    int dpi;
    placement want;
  };
  // At 144 dpi the 940x32 bar scales by 1.5 to 1410x48, so x is (1920 - 1410) / 2 = 255. On an
  // 800-pixel monitor it shrinks to 798, one pixel free each side.
  const Case cases[] = {
      {{0, 0, 1366, 768}, 96, {213, 0, 940, 32}},
      {{0, 0, 800, 600}, 96, {1, 0, 798, 32}},
      {{0, 0, 1920, 1080}, 144, {255, 0, 1410, 48}},
      {{1366, 100, 1024, 768}, 96, {1366 + 42, 100, 940, 32}},
      {{0, 0, 2, 2}, 96, {1, 0, 940, 32}},
      {{0, 0, 800, 600}, 0, {1, 0, 798, 32}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.monitor.width << " at " << c.dpi);
    EXPECT_EQ(indicatorPlacement(c.monitor, c.dpi), c.want);
  }
}

TEST(LayoutTest, CentredWindowsSitOnTheirMonitor) {
  EXPECT_EQ(centredOn({0, 0, 1366, 768}, 444, 290), (placement{461, 200, 444, 290}));
  EXPECT_EQ(centredOn({-1280, 50, 1280, 1024}, 480, 380), (placement{-1280 + 400, 250, 480, 380}));
}

}  // namespace
}  // namespace ovrix::ui
