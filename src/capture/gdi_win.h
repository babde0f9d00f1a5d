// The GDI capturer: one monitor copied with BitBlt into a top-down 32-bit DIB
// section, on the caller's thread. The fallback when desktop duplication
// cannot be used.
//
// Each Next waits until Interval has passed since the previous grab (a
// cancelled token ends the wait at once with core::ErrCancelled), reads the
// monitor's rectangle again, and then:
//   - follows a monitor that moved, without failing;
//   - on a new size, makes a surface of that size and fails once with
//     ErrMonitorSizeChanged; the next Next delivers a picture of the new size;
//   - fails with ErrMonitorGone when the monitor is no longer there;
//   - fails with ErrDesktopUnavailable itself when the screen cannot be
//     copied (the secure desktop, a locked session);
//   - otherwise returns the picture (BGRA, Stride = 4 * W).
// Changed compares the whole picture, pointer included, with the previous
// one; the first picture, and the first after a size change, count as changed.
// All of these failures leave the capturer open.
//
// The pointer (GetCursorInfo, DrawIconEx) is drawn in only while the
// ShowPointerWhen operation returns true, so a pointer that moves counts as a
// change only then.
//
// Threads: Next and Close must not overlap; the streaming loop calls both from
// its own thread. The Frame's pixels are the DIB section itself: valid until
// the next Next or Close.
#ifndef OVRIX_CAPTURE_GDI_WIN_H_
#define OVRIX_CAPTURE_GDI_WIN_H_

#include <functional>
#include <memory>
#include <optional>
#include <stop_token>

#include "capture/capture.h"
#include "capture/monitors.h"
#include "capture/pace.h"
#include "core/cancel.h"
#include "core/error.h"

namespace ovrix::capture {

struct GDIOptions {
  core::Clock::duration Interval = kPaceInterval;  // shortest time between grabs
  // Seams for tests, null for the real thing: the clock that paces grabs, the
  // wait before a grab (core::SleepFor), and the monitor's current rectangle
  // (currentRect of monitors_win.h).
  std::function<core::Clock::time_point()> Now;
  std::function<core::Status(std::stop_token, core::Clock::duration)> Sleep;
  std::function<std::optional<Monitor>(MonitorHandle)> Rect;
};

// Opens a GDI capturer of the monitor at index of the sorted monitor list.
// Fails with ErrMonitorGone for an index out of range, and with
// "gdi: bad monitor size WxH", "GetDC: ...", "CreateCompatibleDC: ..." or
// "CreateDIBSection: ..." (the system error wrapped) when the surface cannot
// be made. After Close, Next fails with "gdi: capturer closed".
[[nodiscard]] core::Result<std::unique_ptr<Capturer>> openGDI(int index, GDIOptions options = {});

}  // namespace ovrix::capture

#endif  // OVRIX_CAPTURE_GDI_WIN_H_
