// Where the agent's windows go on a monitor: pure arithmetic on top of the
// window geometry, shared by the platform layers.
#ifndef OVRIX_UI_LAYOUT_H_
#define OVRIX_UI_LAYOUT_H_

#include "ui/geometry.h"

namespace ovrix::ui {

// The indicator bar on a monitor (its area, in pixels at dpi; its height is
// not used): it hangs from the top edge, centred, 940 × 32 at 96 DPI, and at
// most two pixels narrower than the monitor (never closer than one pixel to
// its left edge).
[[nodiscard]] placement indicatorPlacement(const placement& monitor, int dpi);

// A window width × height, centred across the monitor and kCentredTop below
// its top edge, all in one unit (no scaling).
[[nodiscard]] placement centredOn(const placement& monitor, int width, int height);

}  // namespace ovrix::ui

#endif  // OVRIX_UI_LAYOUT_H_
