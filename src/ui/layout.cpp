#include "ui/layout.h"

#include <algorithm>

namespace ovrix::ui {
namespace {

constexpr int kBarWidth = 940;
constexpr int kBarHeight = 32;
constexpr int kTopGap = 200;

}  // namespace

int Scale(int v, int dpi) {
  if (dpi < 1) dpi = 96;
  return (v * dpi + 48) / 96;
}

Box IndicatorBox(const Box& monitor, int dpi) {
  const int full = Scale(kBarWidth, dpi);
  const int screen = monitor.W;
  int width = full;
  if (screen > 2 && full > screen - 2) width = screen - 2;
  return Box{.X = monitor.X + std::max((screen - width) / 2, 1),
             .Y = monitor.Y,
             .W = width,
             .H = Scale(kBarHeight, dpi)};
}

Box CentredBox(const Box& monitor, int width, int height, int dpi) {
  const int w = Scale(width, dpi);
  return Box{.X = monitor.X + (monitor.W - w) / 2,
             .Y = monitor.Y + Scale(kTopGap, dpi),
             .W = w,
             .H = Scale(height, dpi)};
}

}  // namespace ovrix::ui
