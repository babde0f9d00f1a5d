/*
 * Works out each position relative to the monitor, then adds the monitor's origin.
 */
#include "ui/layout.h"

#include <algorithm>

namespace ovrix::ui {
namespace {

constexpr int kBarWidth = 940;
constexpr int kBarHeight = 32;

}  // namespace

placement indicatorPlacement(const placement& monitor, int dpi) {
  const int full = scaleDPI(kBarWidth, dpi);
  const int screen = monitor.width;
  int width = full;
  // A bar of 1410 on a 1366 monitor becomes 1364, offset 1; widths up to 2 skip this, which would
  // give zero or less.
  if (screen > 2 && full > screen - 2) width = screen - 2;
  return {monitor.x + std::max((screen - width) / 2, 1), monitor.y, width,
          scaleDPI(kBarHeight, dpi)};
}

placement centredOn(const placement& monitor, int width, int height) {
  placement p = createdPlacement(0, 0, width, height, monitor.width);
  p.x += monitor.x;
  p.y += monitor.y;
  return p;
}

}  // namespace ovrix::ui
