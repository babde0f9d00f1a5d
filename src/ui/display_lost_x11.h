// What the program does when its X server goes away (the person logs out, or
// the server ends): Xlib's fatal I/O error, on any of the process's
// connections, GTK's among them.
//
// Xlib lets no connection survive that error and its default handler (and
// GTK's) ends the process at once. OnDisplayLost replaces them: the first
// thread to meet the error runs the program's function, which must end the
// process itself (it never returns to Xlib); a thread that meets it later
// waits until the process ends.
#ifndef OVRIX_UI_DISPLAY_LOST_X11_H_
#define OVRIX_UI_DISPLAY_LOST_X11_H_

#include <functional>

namespace ovrix::ui {

// Installs fn as what happens when the X server is lost, starting GTK first
// (which installs its own handler when it opens the display). Once; later
// calls change nothing. fn must not return; if it does, the process ends
// with status 0.
void OnDisplayLost(std::function<void()> fn);

}  // namespace ovrix::ui

#endif  // OVRIX_UI_DISPLAY_LOST_X11_H_
