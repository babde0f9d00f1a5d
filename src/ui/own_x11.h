// Which windows on the screen are the agent's own, from the X server's view.
//
// A window is the agent's when its client window carries this process's id
// in _NET_WM_PID, which GTK sets on every toplevel it makes: the agent's
// windows and message boxes alike, or the id of a child process the agent
// has said counts as its own (the file chooser runs in one). The client window is
// the child of the root itself, or, under a reparenting window manager, the
// window with WM_STATE inside the manager's frame; what the frame carries
// does not count.
//
// Threads: any thread. The queries share one connection of their own to the
// X server (opened on first use, from $DISPLAY), one query at a time; none
// of them waits for the GTK thread.
#ifndef OVRIX_UI_OWN_X11_H_
#define OVRIX_UI_OWN_X11_H_

#include <sys/types.h>

#include <optional>

#include "session/session.h"

namespace ovrix::ui {

// Whether the window at point (when known), or else the one under the mouse
// pointer, is the agent's. False when the X server cannot be asked.
[[nodiscard]] bool OwnWindowAt(session::ScreenPoint point, bool known);

// Whether the active window (the window manager's _NET_ACTIVE_WINDOW, or the
// keyboard focus without one) is the agent's.
[[nodiscard]] bool OwnForeground();

// While it lives, the windows of one child process of the agent count as the
// agent's own. Move-only; Reset (or the end of its life) stops counting them,
// which must happen before the child is reaped, so that a process that gets
// the same id later is not taken for it.
class OwnChild {
 public:
  OwnChild() = default;
  explicit OwnChild(pid_t pid);
  OwnChild(OwnChild&& other) noexcept;
  OwnChild& operator=(OwnChild&& other) noexcept;
  OwnChild(const OwnChild&) = delete;
  OwnChild& operator=(const OwnChild&) = delete;
  ~OwnChild();

  void Reset();

 private:
  pid_t pid_ = 0;
};

// Counts the windows of child process pid as the agent's own while the
// result lives. Any thread.
[[nodiscard]] OwnChild CountAsOwn(pid_t pid);

// The rectangle of X window xid in root coordinates, grown by the window
// manager's frame (_NET_FRAME_EXTENTS) where it gives one, while the window
// is viewable and not iconic; nothing otherwise.
[[nodiscard]] std::optional<session::ScreenRect> ShownRectOf(unsigned long xid);

}  // namespace ovrix::ui

#endif  // OVRIX_UI_OWN_X11_H_
