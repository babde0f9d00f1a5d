/*
 * Checks the arithmetic that turns a fraction across one monitor into an absolute coordinate from
 * 0 to 65535 over the whole desktop, and the way back to a pixel. Bounds joins the monitors into
 * one desktop rectangle, MapToVirtual maps both axes over it, and mapAxis is tried alone on a
 * single axis. The central rule is that each monitor owns its own run of absolute values, so a
 * fraction of 1 stays on its last pixel and does not spill onto the neighbour.
 */
#include "input/map.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

namespace ovrix::input {
namespace {

// NaN fails every ordered comparison, so limits written with < or > alone can let it through, and
// converting it to an integer is undefined. The tests expect the monitor's first value.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

TEST(MapAxisTest, PlacesTheFractionInsideTheMonitorsShare) {
  // ceil(1280 * 65536 / 3200): where the monitor right of the one at -1280 starts.
  constexpr std::int32_t kSplit = 26215;
  struct Case {
    const char* name;
    double start, size, desktop_start, desktop_size, fraction;
    std::int32_t want;
  };
  // A wanted value starts from the pixel offset times 65536 / desktop_size: the middle of the
  // right 1920 gives (1920 + 960) * 65536 / 3840 = 49152. At a fraction of 1 it is one below the
  // neighbour's first value, so 32767 for the left 1920, or 65535 at the desktop's own end.
  const Case cases[] = {
      {"one 1366 monitor, middle", 0, 1366, 0, 1366, 0.5, 32768},
      {"one 1366 monitor, a tenth", 0, 1366, 0, 1366, 0.1, 6554},
      {"one 1366 monitor, right edge", 0, 1366, 0, 1366, 1, 65535},
      {"one 1366 monitor, left edge", 0, 1366, 0, 1366, 0, 0},
      {"left of two 1920s, right edge", 0, 1920, 0, 3840, 1, 32767},
      {"right of two 1920s, left edge", 1920, 1920, 0, 3840, 0, 32768},
      {"right of two 1920s, middle", 1920, 1920, 0, 3840, 0.5, 49152},
      {"right of two 1920s, right edge", 1920, 1920, 0, 3840, 1, 65535},
      {"monitor at -1280, left edge", -1280, 1280, -1280, 3200, 0, 0},
      {"monitor at -1280, right edge", -1280, 1280, -1280, 3200, 1, kSplit - 1},
      {"its right neighbour, left edge", 0, 1920, -1280, 3200, 0, kSplit},
      {"its right neighbour, right edge", 0, 1920, -1280, 3200, 1, 65535},
      {"NaN is the first value", 1920, 1920, 0, 3840, kNaN, 32768},
      {"below 0 is the first value", 1920, 1920, 0, 3840, -0.25, 32768},
      {"above 1 is the last value", 1920, 1920, 0, 3840, 1.7, 65535},
      {"above 1 on a left monitor", -1280, 1280, -1280, 3200, 1.7, kSplit - 1},
      {"desktop under one pixel", 0, 1366, 0, 0.5, 0.5, 0},
      {"desktop of no pixel", 100, 50, 100, 0, 1, 0},
      {"monitor past the desktop's edge", 1200, 200, 0, 1366, 1, 65535},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(mapAxis(c.start, c.size, c.desktop_start, c.desktop_size, c.fraction), c.want)
        << c.name;
  }
}

TEST(MapToVirtualTest, MapsEachAxisOverTheDesktopBounds) {
  // A 1920x1080 primary and a 1280x1024 monitor to its right, 360 pixels higher.
  const capture::Monitor left{.Index = 0, .X = 0, .Y = 0, .W = 1920, .H = 1080, .Primary = true};
  const capture::Monitor right{.Index = 1, .X = 1920, .Y = -360, .W = 1280, .H = 1024};
  const std::vector<capture::Monitor> monitors = {left, right};
  const Rect desktop = Bounds(monitors);
  ASSERT_EQ(desktop, (Rect{{0, -360}, {3200, 1080}}));

  EXPECT_EQ(MapToVirtual(left, 0, 0, desktop), (Absolute{0, 16384}));
  // 1920 * 65536 / 3200 is 39321.6, so the left monitor ends at 39321 and the right one starts at
  // 39322.
  EXPECT_EQ(MapToVirtual(left, 1, 1, desktop), (Absolute{39321, 65535}));
  EXPECT_EQ(MapToVirtual(right, 0, 0, desktop), (Absolute{39322, 0}));
  EXPECT_EQ(MapToVirtual(right, 1, 1, desktop), (Absolute{65535, 46603}));
  EXPECT_EQ(MapToVirtual(right, kNaN, 2, desktop), (Absolute{39322, 46603}));
}

TEST(BoundsTest, IsTheUnionOfTheMonitorsWithAPixel) {
  struct Case {
    const char* name;
    std::vector<capture::Monitor> monitors;
    Rect want;
  };
  // A zero width or height adds nothing; otherwise the monitor at -900 would pull the corner out
  // to it. Negative sizes run backwards: X 100 with W -60 spans 40 to 100.
  const Case cases[] = {
      {"none", {}, {}},
      {"one", {{.X = 0, .Y = 0, .W = 1366, .H = 768}}, {{0, 0}, {1366, 768}}},
      {"left of the primary and lower",
       {{.X = 0, .Y = 0, .W = 1920, .H = 1080}, {.X = -1280, .Y = 200, .W = 1280, .H = 1024}},
       {{-1280, 0}, {1920, 1224}}},
      {"without a pixel, ignored",
       {{.X = 0, .Y = 0, .W = 0, .H = 500},
        {.X = 10, .Y = 20, .W = 30, .H = 40},
        {.X = -900, .Y = -900, .W = 900, .H = 0}},
       {{10, 20}, {40, 60}}},
      {"corners put in order", {{.X = 100, .Y = 50, .W = -60, .H = -50}}, {{40, 0}, {100, 50}}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Bounds(c.monitors), c.want) << c.name;
  }
  EXPECT_TRUE(Bounds({}).Empty());
}

// Every pixel of a monitor, aimed at its middle, its left edge or its share's
// first absolute value, comes back through absoluteToPixel to the same pixel
// (the one the session remembers as floor(width * x), limited to the monitor).
// The middle of a pixel stays on it for desktops up to 32768 pixels wide, where
// half a pixel is at least one absolute step.
TEST(AbsoluteToPixelTest, UndoesTheMappingForEveryPixel) {
  struct Case {
    std::int64_t desktop_start, desktop_size, start, size;
  };
  const Case cases[] = {
      {0, 7, 0, 7},          {0, 1366, 0, 1366},       {0, 1920, 0, 1920},
      {0, 3840, 1920, 1920}, {-1280, 3200, 0, 1920},   {-1280, 3200, -1280, 1280},
      {0, 1, 0, 1},          {0, 32768, 16384, 16384}, {0, 1366, 600, 7},
  };
  for (const Case& c : cases) {
    const auto monitor_start = static_cast<double>(c.start);
    const auto monitor_size = static_cast<double>(c.size);
    const auto desktop_start = static_cast<double>(c.desktop_start);
    const auto desktop_size = static_cast<double>(c.desktop_size);
    // absoluteToPixel counts from the desktop's left edge, so the start, which may be negative, is
    // added back.
    const auto landed = [&](std::int32_t absolute) {
      return c.desktop_start + absoluteToPixel(absolute, c.desktop_size);
    };
    int wrong = 0;
    // The limit is tested once per pixel, so a broken mapping reports at most seven failures per
    // case here instead of thousands.
    for (std::int64_t p = 0; p < c.size && wrong < 5; ++p) {
      const double dp = static_cast<double>(p);
      const std::int64_t want = c.start + p;
      const std::int32_t middle = mapAxis(monitor_start, monitor_size, desktop_start, desktop_size,
                                          (dp + 0.5) / monitor_size);
      // In floating point, p / size times size may come out a hair under p; the edge must still
      // land on p, not on the pixel before.
      const std::int32_t edge =
          mapAxis(monitor_start, monitor_size, desktop_start, desktop_size, dp / monitor_size);
      // Rounding up matters: on a 7 pixel desktop, pixel 1 starts at 65536 / 7 = 9362.3, and 9363
      // * 7 / 65536 is just over 1 while 9362 gives just under 1.
      const std::int32_t first = static_cast<std::int32_t>(
          std::ceil(static_cast<double>(want - c.desktop_start) * 65536.0 / desktop_size));
      for (std::int32_t absolute : {middle, edge, first}) {
        if (landed(absolute) != want) {
          ADD_FAILURE() << "desktop " << c.desktop_start << "+" << c.desktop_size << ", monitor "
                        << c.start << "+" << c.size << ": pixel " << want << " mapped to "
                        << absolute << " lands on " << landed(absolute);
          ++wrong;
        }
      }
    }
    // The monitor's right edge (x = 1) is its last pixel.
    EXPECT_EQ(landed(mapAxis(monitor_start, monitor_size, desktop_start, desktop_size, 1)),
              c.start + c.size - 1);
  }
}

// Out-of-range values are limited to the first or last pixel, and a desktop without width gives 0.
// The largest int32 times 1920 would overflow a 32-bit product.
TEST(AbsoluteToPixelTest, StaysOnTheDesktop) {
  EXPECT_EQ(absoluteToPixel(-5, 1920), 0);
  EXPECT_EQ(absoluteToPixel(65535, 1920), 1919);
  EXPECT_EQ(absoluteToPixel(std::numeric_limits<std::int32_t>::max(), 1920), 1919);
  EXPECT_EQ(absoluteToPixel(std::numeric_limits<std::int32_t>::min(), 1920), 0);
  EXPECT_EQ(absoluteToPixel(30000, 0), 0);
  EXPECT_EQ(absoluteToPixel(30000, -7), 0);
}

}  // namespace
}  // namespace ovrix::input
