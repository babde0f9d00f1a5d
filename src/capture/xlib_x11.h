// The Xlib headers of the X11 layer, in one place. Xlib defines some common
// words as macros (Status, CursorShape, min, max) that would change the
// meaning of C++ names included after it, core::Status first among them; they
// are removed here. Include X headers only through this file.
#ifndef OVRIX_CAPTURE_XLIB_X11_H_
#define OVRIX_CAPTURE_XLIB_X11_H_

#include <X11/Xlib.h>
#include <X11/Xlibint.h>  // XAddExtension hooks (XESetError)
#include <X11/Xutil.h>
#include <X11/extensions/XInput2.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/Xdamage.h>
#include <X11/extensions/Xfixes.h>
#include <X11/extensions/Xrandr.h>

#undef Status
#undef CursorShape
#undef min
#undef max

#endif  // OVRIX_CAPTURE_XLIB_X11_H_
