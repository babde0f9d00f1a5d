// The mouse pointer of an X server, read through XFixes: where it is and what
// it looks like, as a colour CursorShape ready for drawCursor. Where the
// server can, the reader also has it send an event whenever the pointer moves
// (XInput 2 raw motion, whatever window has it) or changes its shape (XFixes
// cursor notify), so that a waiting capturer wakes up for it.
//
// Threads: as the Connection it reads through, which must outlive it.
#ifndef OVRIX_CAPTURE_POINTER_X11_H_
#define OVRIX_CAPTURE_POINTER_X11_H_

#include <memory>

#include "capture/cursor.h"
#include "capture/xlib_x11.h"
#include "core/error.h"

namespace ovrix::capture {

struct PointerState {
  int X = 0;  // the hot spot, in root-window coordinates
  int Y = 0;
  unsigned long Serial = 0;            // changes whenever the shape does
  const CursorShape* Shape = nullptr;  // owned by the reader; valid until its next Read
};

class PointerReader {
 public:
  // Fails when the server has no XFixes extension.
  [[nodiscard]] static core::Result<std::unique_ptr<PointerReader>> Create(Display* display,
                                                                           Window root);

  PointerReader(Display* display, bool watched) : display_(display), watched_(watched) {}

  // Whether every move and change of shape of the pointer comes as an event.
  [[nodiscard]] bool Watched() const { return watched_; }

  // Asks the server for the pointer (one round trip). The shape is converted
  // only when it has changed since the previous Read.
  [[nodiscard]] core::Result<PointerState> Read();

 private:
  Display* display_;
  const bool watched_;
  CursorShape shape_;
  unsigned long serial_ = 0;
  bool have_shape_ = false;
};

}  // namespace ovrix::capture

#endif  // OVRIX_CAPTURE_POINTER_X11_H_
