// Monitor lists: the order and index rules shared by every platform, and the
// platform's enumeration they are applied to. Internal to the capture package.
//
// Every function may be called from any thread; the lists are snapshots and
// nothing is cached between calls.
#ifndef OVRIX_CAPTURE_MONITORS_H_
#define OVRIX_CAPTURE_MONITORS_H_

#include <cstdint>
#include <span>
#include <vector>

#include "capture/capture.h"
#include "core/error.h"

namespace ovrix::capture {

// The platform's own name for a monitor, opaque to portable code: the XRandR
// monitor name (an atom) on X11, where 0 stands for the whole screen of a
// server without monitor support; the HMONITOR on Windows.
using MonitorHandle = std::uintptr_t;

// A Monitor and the handle it was read from, which a capturer uses to find
// the monitor again after it has moved or changed size.
struct MonitorEntry {
  Monitor Info;
  MonitorHandle Handle = 0;
};

// Sorts stably: primary monitors first, then by X ascending, monitors with
// equal X by Y ascending; then sets each Index to the position. An empty list
// fails with ErrMonitorGone.
[[nodiscard]] core::Result<std::vector<MonitorEntry>> sortMonitors(
    std::vector<MonitorEntry> entries);

// The entry at index of a sorted list; an index below 0 or at or beyond the
// count fails with ErrMonitorGone.
[[nodiscard]] core::Result<MonitorEntry> monitorAt(std::span<const MonitorEntry> sorted, int index);

// Platform layer: the monitors as the system lists them, in its order, with
// Index unset. Defined once per platform (monitors_x11.cpp, monitors_win.cpp).
[[nodiscard]] core::Result<std::vector<MonitorEntry>> enumMonitors();

}  // namespace ovrix::capture

#endif  // OVRIX_CAPTURE_MONITORS_H_
