// The X headers of the input package's X11 layer, in one place: Xlib (as the
// capture package includes it), XTEST and the keysym names. Some macros of
// these headers would change the meaning of names in the project's headers;
// they are removed here, so this header may come before or after any other.
#ifndef OVRIX_INPUT_XLIB_X11_H_
#define OVRIX_INPUT_XLIB_X11_H_

#include "capture/xlib_x11.h"

// The XTEST functions return Xlib's Status, which the header above removes.
#define Status int
#include <X11/extensions/XTest.h>
#undef Status

#include <X11/keysym.h>

// XInput.h (included by XTest.h) names two device modes Absolute and Relative,
// and Xlib's Bool is a macro too; none of them is needed here.
#undef Absolute
#undef Relative
#undef Bool

#endif  // OVRIX_INPUT_XLIB_X11_H_
