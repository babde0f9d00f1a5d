/*
 * Builds the close request by hand and sends it straight to the client that created the window, so
 * no window manager has to be running.
 */
#include "capture/testing/ask_to_close.h"

#include "capture/xlib_x11.h"

namespace ovrix::capture::testing {

void AskToClose(Display* display, unsigned long window) {
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = window;
  event.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
  // Format 32 means data is read as longs.
  event.xclient.format = 32;
  event.xclient.data.l[0] = static_cast<long>(XInternAtom(display, "WM_DELETE_WINDOW", False));
  event.xclient.data.l[1] = CurrentTime;
  XSendEvent(display, window, False, NoEventMask, &event);
  XSync(display, False);
}

}  // namespace ovrix::capture::testing
