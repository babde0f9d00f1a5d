// Monitors on Windows: EnumDisplayMonitors and GetMonitorInfoW, in physical
// pixels of the virtual desktop (the listing makes the process DPI aware
// first). The handle of a monitor is its HMONITOR.
//
// Every function may be called from any thread.
#ifndef OVRIX_CAPTURE_MONITORS_WIN_H_
#define OVRIX_CAPTURE_MONITORS_WIN_H_

#include <optional>

#include "capture/monitors.h"
#include "core/error.h"

namespace ovrix::capture {

// The monitor at index of the sorted list, listed afresh. Fails as Monitors,
// and with ErrMonitorGone for an index out of range.
[[nodiscard]] core::Result<MonitorEntry> monitorAt(int index);

// The current rectangle of the monitor with handle (X, Y, W, H; the rest
// unset), or nothing when the monitor has gone.
[[nodiscard]] std::optional<Monitor> currentRect(MonitorHandle handle);

}  // namespace ovrix::capture

#endif  // OVRIX_CAPTURE_MONITORS_WIN_H_
