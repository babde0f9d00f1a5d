// The X11 capturer: one monitor of an X server, grabbed on the caller's thread.
//
// Each Next waits until kPaceInterval has passed since the previous grab (a
// cancelled token ends the wait at once with core::ErrCancelled). When
// nothing can have changed but what the server reports (DAMAGE for drawing,
// and for a drawn pointer XInput 2 motion and XFixes shape events), it then
// waits up to kIdleWait for the server to report something, so that a still
// screen costs a wake-up every kIdleWait and a change is taken as soon as it
// is reported instead of at the next grab; a look that follows a wait which
// nothing ended does not count for the pacing, so the change after it is not
// held back either. It then looks the monitor up again by its XRandR name,
// and:
//   - follows a monitor that moved, without failing;
//   - on a new size, makes room for it and fails once with
//     ErrMonitorSizeChanged; the next Next delivers a picture of the new size;
//   - fails with ErrMonitorGone when the monitor is no longer listed;
//   - otherwise returns the picture (BGRA, Stride = 4 * W).
// A picture that cannot be read fails wrapping ErrDesktopUnavailable (for
// example a monitor that reaches past the edge of the screen).
//
// Changed: with the DAMAGE extension, the picture is read again only when the
// server reports drawing inside the monitor, and Changed is true exactly then,
// on the first picture, after a move or a resize, or when the drawn pointer
// changed. Without DAMAGE every Next reads the screen and Changed compares the
// picture, pointer included, with the previous one.
//
// The pointer (XFixes) is drawn in only while the ShowPointerWhen operation
// returns true, so a pointer that moves counts as a change only then; turning
// the operation's answer off gives one more changed picture, without it.
//
// Threads: the capturer owns one X connection and uses it only on the thread
// that calls Next, the same thread every time. Close (and the destructor)
// must not overlap a Next: call it on that thread, or once it can no longer
// call Next. The Frame's pixels belong to the capturer and stay valid until
// the next Next or Close.
#ifndef OVRIX_CAPTURE_CAPTURER_X11_H_
#define OVRIX_CAPTURE_CAPTURER_X11_H_

#include <chrono>
#include <memory>
#include <string>

#include "capture/capture.h"
#include "capture/pace.h"
#include "core/cancel.h"
#include "core/error.h"

namespace ovrix::capture {

// How an X11 capturer reads the screen.
enum class GrabMethod {
  kShm,       // MIT-SHM shared memory
  kGetImage,  // XGetImage over the connection
};

// The longest a Next waits for news from the server on a quiet screen.
inline constexpr core::Clock::duration kIdleWait = std::chrono::milliseconds(100);

struct X11Options {
  std::string DisplayName;                         // empty: $DISPLAY
  core::Clock::duration Interval = kPaceInterval;  // shortest time between grabs
  core::Clock::duration IdleWait = kIdleWait;      // zero: never wait for news
};

// Opens a capturer of the monitor at index of the sorted monitor list. Fails
// wrapping ErrDesktopUnavailable when the display cannot be reached, with
// ErrMonitorGone for an index out of range, and with a plain error when the
// method cannot work with this server (no MIT-SHM, an unsupported pixel
// layout). Used by Open; tests and benchmarks call it to pick a method or a
// shorter interval.
[[nodiscard]] core::Result<std::unique_ptr<Capturer>> openX11(int index, GrabMethod method,
                                                              const X11Options& options = {});

}  // namespace ovrix::capture

#endif  // OVRIX_CAPTURE_CAPTURER_X11_H_
