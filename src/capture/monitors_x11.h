// Monitors of an X server: the XRandR 1.5 monitors of the default screen, in
// physical pixels. A server without RandR 1.5 has one monitor, the whole
// screen, marked primary, with handle 0.
//
// Threads: as the Connection the display belongs to.
#ifndef OVRIX_CAPTURE_MONITORS_X11_H_
#define OVRIX_CAPTURE_MONITORS_X11_H_

#include <optional>
#include <vector>

#include "capture/monitors.h"
#include "capture/xlib_x11.h"
#include "core/error.h"

namespace ovrix::capture {

// The monitors in the server's order, Index unset; the handle of each is its
// name atom. Fails wrapping ErrDesktopUnavailable when the server does not
// answer.
[[nodiscard]] core::Result<std::vector<MonitorEntry>> readMonitors(Display* display, Window root);

// The current rectangle of the monitor with handle (X, Y, W, H; the rest
// unset), or nothing when no monitor has that handle any more. Fails as
// readMonitors. Costs one round trip to the server.
[[nodiscard]] core::Result<std::optional<Monitor>> currentRect(Display* display, Window root,
                                                               MonitorHandle handle);

}  // namespace ovrix::capture

#endif  // OVRIX_CAPTURE_MONITORS_X11_H_
