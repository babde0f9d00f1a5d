#include "ui/geometry.h"

#include <gtest/gtest.h>

#include <optional>

namespace ovrix::ui {
namespace {

TEST(GeometryTest, ScalesToNearestAndReadsABadDPIAs96) {
  struct Case {
    int v;
    int dpi;
    int want;
  };
  const Case cases[] = {
      {460, 96, 460},  {460, 144, 690}, {340, 144, 510},
      {200, 144, 300}, {18, 120, 23},  // 22.5 rounds up
      {10, 100, 10},                   // 10.42 rounds down
      {7, 0, 7},       {7, -20, 7},     {0, 192, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(scaleDPI(c.v, c.dpi), c.want) << c.v << " at " << c.dpi;
  }
}

TEST(GeometryTest, CentredWindowsStartAcrossTheMiddleAndNearTheTop) {
  EXPECT_EQ(createdPlacement(0, 0, 460, 340, 1920), (placement{730, 200, 460, 340}));
  // Only both coordinates 0 mean centred.
  EXPECT_EQ(createdPlacement(0, 50, 460, 340, 1920), (placement{0, 50, 460, 340}));
  EXPECT_EQ(createdPlacement(30, 0, 460, 340, 1920), (placement{30, 0, 460, 340}));
  // Wider than the screen: off its left edge, still centred.
  EXPECT_EQ(createdPlacement(0, 0, 900, 100, 800), (placement{-50, 200, 900, 100}));
}

TEST(GeometryTest, ScalesOnlyOffThe96DPIAndKeepsExplicitPositions) {
  // At 144 DPI a centred 460 x 340 window becomes 690 x 510 at y = 300,
  // centred with its scaled width.
  EXPECT_EQ(dpiPlacement(0, 0, 460, 340, 144, 1920), (placement{615, 300, 690, 510}));
  EXPECT_EQ(dpiPlacement(40, 60, 460, 340, 144, 1920), (placement{40, 60, 690, 510}));
  EXPECT_EQ(dpiPlacement(0, 0, 460, 340, 96, 1920), std::nullopt);
  EXPECT_EQ(dpiPlacement(0, 0, 460, 340, 0, 1920), std::nullopt);
}

}  // namespace
}  // namespace ovrix::ui
