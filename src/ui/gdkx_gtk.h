// GDK's X11 header, without the macros Xlib defines for common words
// (Status first among them, which would change the meaning of core::Status
// in every header included after it). Include GDK's X11 parts only through
// this file.
#ifndef OVRIX_UI_GDKX_GTK_H_
#define OVRIX_UI_GDKX_GTK_H_

// Xlib first, through the X11 layer's own header, which removes the macros
// once; GDK's X11 headers then find Xlib included and use none of them.
// clang-format off
#include "capture/xlib_x11.h"
#include <gdk/gdkx.h>
// clang-format on

#endif  // OVRIX_UI_GDKX_GTK_H_
