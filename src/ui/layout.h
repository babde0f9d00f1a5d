// Where the agent's windows go on a monitor. Pure arithmetic, shared by the
// platform layers.
#ifndef OVRIX_UI_LAYOUT_H_
#define OVRIX_UI_LAYOUT_H_

namespace ovrix::ui {

struct Box {
  int X = 0;
  int Y = 0;
  int W = 0;
  int H = 0;

  friend bool operator==(const Box&, const Box&) = default;
};

// A length of v units at 96 DPI scaled to dpi, rounded to nearest; a dpi
// below 1 counts as 96.
[[nodiscard]] int Scale(int v, int dpi);

// The indicator bar on the monitor area (its X, Y and W; H is unused): it
// hangs from the top edge, centred, 940 × 32 at 96 DPI, and at most two
// pixels narrower than the monitor (never closer than one pixel to its left
// edge). All values in the pixels that dpi refers to.
[[nodiscard]] Box IndicatorBox(const Box& monitor, int dpi);

// A window width × height (at 96 DPI) centred horizontally on the monitor
// area and 200 (at 96 DPI) below its top edge.
[[nodiscard]] Box CentredBox(const Box& monitor, int width, int height, int dpi);

}  // namespace ovrix::ui

#endif  // OVRIX_UI_LAYOUT_H_
