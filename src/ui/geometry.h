// Window sizes at a screen's DPI. Window sizes are given in 96-DPI units and
// scaled to the DPI a window finds itself on, rounding to nearest.
#ifndef OVRIX_UI_GEOMETRY_H_
#define OVRIX_UI_GEOMETRY_H_

#include <optional>

namespace ovrix::ui {

inline constexpr int kBaseDPI = 96;
// How far from the top of the screen a centred window sits, in 96-DPI units.
inline constexpr int kCentredTop = 200;

// A window rectangle in screen pixels.
struct placement {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;

  friend bool operator==(const placement&, const placement&) = default;
};

// v (a 96-DPI length) at dpi: (v * dpi + 48) / 96. A DPI below 1 counts as 96.
[[nodiscard]] int scaleDPI(int v, int dpi);

// Where a window asked for at (x, y) with the 96-DPI size width x height is
// created: both x and y 0 mean centred, (screenWidth - width) / 2 across and
// kCentredTop down; otherwise at (x, y). The size is not scaled yet.
[[nodiscard]] placement createdPlacement(int x, int y, int width, int height, int screenWidth);

// Where the same window goes once it knows its DPI: nothing to do at 96 DPI
// (or a DPI below 1); otherwise the scaled size, re-centred with that size at
// the scaled kCentredTop when it was centred, or at its own (x, y).
[[nodiscard]] std::optional<placement> dpiPlacement(int x, int y, int width, int height, int dpi,
                                                    int screenWidth);

}  // namespace ovrix::ui

#endif  // OVRIX_UI_GEOMETRY_H_
