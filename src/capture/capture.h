// Seeing the screen: the monitors of the virtual desktop, the captured
// picture, and the capturer interface the streaming loop drives.
//
// Every coordinate and size here is in physical pixels of the virtual desktop.
//
// Open, Monitors and MakeDPIAware may be called from any thread. A Capturer is
// driven by one thread (see Capturer); the streaming loop owns it from Open to
// Close and opens a new one after any failure other than ErrMonitorSizeChanged.
#ifndef OVRIX_CAPTURE_CAPTURE_H_
#define OVRIX_CAPTURE_CAPTURE_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <stop_token>
#include <vector>

#include "core/error.h"

namespace ovrix::capture {

// The desktop cannot be read now: close the capturer and open a new one later.
inline const core::Error& ErrDesktopUnavailable = core::Sentinel("capture: desktop unavailable");
// The monitor is no longer there: close the capturer and choose another monitor.
inline const core::Error& ErrMonitorGone = core::Sentinel("capture: monitor gone");
// The monitor changed size and the capturer has adapted: keep it, but remake
// anything sized to the old picture (the encoder).
inline const core::Error& ErrMonitorSizeChanged = core::Sentinel("capture: monitor size changed");

// One captured picture, 8-bit BGRA. The pixels belong to the capturer: they
// stay valid and unchanged until its next Next or Close, and must not be
// written. Empty BGRA means there is no picture yet; skip it.
struct Frame {
  std::span<const std::uint8_t> BGRA;  // H rows of Stride bytes; alpha carries no meaning
  int W = 0;
  int H = 0;
  int Stride = 0;        // 4 * W for every capturer here
  bool Changed = false;  // differs from the picture the previous Next returned
};

// One monitor of the virtual desktop.
struct Monitor {
  int Index = 0;  // position in the sorted list; 0 is the primary when there is one
  int X = 0;      // top-left corner; negative left of or above the primary
  int Y = 0;
  int W = 0;
  int H = 0;
  bool Primary = false;

  friend bool operator==(const Monitor&, const Monitor&) = default;
};

// A capturer of one monitor, driven by one thread.
class Capturer {
 public:
  virtual ~Capturer() = default;
  // Releases everything; always succeeds, and may be repeated.
  virtual core::Status Close() = 0;
  // The next picture. Fails with the token's error when it is cancelled, and
  // otherwise with errors that may wrap the capture errors above.
  [[nodiscard]] virtual core::Result<Frame> Next(std::stop_token token) = 0;
};

// Implemented by capturers that can draw the mouse pointer into the picture.
class PointerSwitch {
 public:
  virtual ~PointerSwitch() = default;
  // show is asked each time a picture is composed, on the composing thread;
  // it must be cheap and safe from any thread. Without it no pointer is drawn.
  // Called before the first Next.
  virtual void ShowPointerWhen(std::function<bool()> show) = 0;
};

// The current monitors, sorted: primary first, then by X, monitors with equal X
// by Y; Index is the position in this list. Each call asks the system again.
// Fails with ErrMonitorGone when there is no monitor at all, and with an error
// wrapping ErrDesktopUnavailable when the desktop cannot be reached.
[[nodiscard]] core::Result<std::vector<Monitor>> Monitors();

// Opens a capturer of the monitor at index of Monitors(), listed afresh. The
// platform's preferred method is tried first; a failure that wraps
// ErrDesktopUnavailable or ErrMonitorGone (an index out of range) is returned
// as it is, any other failure tries the fallback method. When both fail, the
// error is "<preferred>: <its text>; <fallback>: <its error>", which wraps the
// fallback's failure only. On Linux the methods are "xshm" and "xgetimage", on
// Windows "dxgi" (desktop duplication) and "gdi".
// The capturer also implements PointerSwitch.
[[nodiscard]] core::Result<std::unique_ptr<Capturer>> Open(int index);

// Makes the process use physical pixels for every coordinate, once; later
// calls do nothing. Call it before creating any window. On Windows it makes
// the process per-monitor DPI aware (where Windows can); nothing to do on X11,
// whose coordinates are always physical pixels.
void MakeDPIAware();

}  // namespace ovrix::capture

#endif  // OVRIX_CAPTURE_CAPTURE_H_
