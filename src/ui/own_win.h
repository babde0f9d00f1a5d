// Which windows on the screen are the agent's own, from Windows' view, and
// where a shown window of the agent lies.
//
// A window is the agent's when its root window belongs to this process:
// the agent's own windows, the file dialog and message boxes alike.
//
// Threads: any thread. The queries only read window state from Windows and
// never send a message to a window, so no window thread can hold them up.
#ifndef OVRIX_UI_OWN_WIN_H_
#define OVRIX_UI_OWN_WIN_H_

#include <windows.h>

#include <optional>

#include "session/session.h"

namespace ovrix::ui {

// Whether hwnd belongs to this process (through its root window). A null
// window, or one whose process cannot be told, is not ours.
[[nodiscard]] bool OwnedHere(HWND hwnd);

// Whether the window at point (when known), or else the one under the mouse
// cursor, is the agent's. False when neither can be told.
[[nodiscard]] bool OwnWindowAt(session::ScreenPoint point, bool known);

// Whether the foreground window is the agent's.
[[nodiscard]] bool OwnForeground();

// The rectangle of hwnd on the screen (its visible frame where the desktop
// window manager gives one, else its window rectangle) while it is visible
// and not minimised; nothing otherwise, or when neither can be read.
[[nodiscard]] std::optional<session::ScreenRect> ShownRectOf(HWND hwnd);

}  // namespace ovrix::ui

#endif  // OVRIX_UI_OWN_WIN_H_
