/*
 * Pure integer arithmetic: both placements start from the same unscaled request, so scaling never
 * compounds.
 */
#include "ui/geometry.h"

namespace ovrix::ui {

int scaleDPI(int v, int dpi) {
  if (dpi < 1) dpi = kBaseDPI;
  // Half the divisor rounds non-negative lengths to nearest: 15 at 120 DPI is 1848 / 96 = 19, not
  // 18.
  return (v * dpi + kBaseDPI / 2) / kBaseDPI;
}

placement createdPlacement(int x, int y, int width, int height, int screenWidth) {
  if (x == 0 && y == 0) return {(screenWidth - width) / 2, kCentredTop, width, height};
  return {x, y, width, height};
}

std::optional<placement> dpiPlacement(int x, int y, int width, int height, int dpi,
                                      int screenWidth) {
  if (dpi < 1 || dpi == kBaseDPI) return std::nullopt;
  const int w = scaleDPI(width, dpi);
  const int h = scaleDPI(height, dpi);
  // Width 480 at 144 DPI on a 1920 screen: w 720, x 600, y 300.
  if (x == 0 && y == 0) return placement{(screenWidth - w) / 2, scaleDPI(kCentredTop, dpi), w, h};
  return placement{x, y, w, h};
}

}  // namespace ovrix::ui
