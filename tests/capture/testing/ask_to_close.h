// Closing a window the way a window manager's close button does.
#ifndef OVRIX_TESTS_CAPTURE_TESTING_ASK_TO_CLOSE_H_
#define OVRIX_TESTS_CAPTURE_TESTING_ASK_TO_CLOSE_H_

// Xlib itself is left out: its macros would change the names of headers
// included after this one.
struct _XDisplay;

namespace ovrix::capture::testing {

// Sends window a WM_DELETE_WINDOW request and waits until the X server has
// it.
void AskToClose(_XDisplay* display, unsigned long window);

}  // namespace ovrix::capture::testing

#endif  // OVRIX_TESTS_CAPTURE_TESTING_ASK_TO_CLOSE_H_
