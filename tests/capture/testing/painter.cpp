/*
 * Acts on an X server through one connection, which Connect opens together with a graphics context
 * for the root window and which the Painter then owns. The drawing, monitor and pointer methods
 * queue requests on that connection and finish with XSync. SetMonitor and DeleteMonitor also share
 * a list of names, which decides whether a monitor must be deleted before it is defined again.
 */
#include "capture/testing/painter.h"

#include <X11/cursorfont.h>
#include <X11/extensions/XTest.h>

#include <utility>
#include <vector>

#include "capture/xlib_x11.h"

namespace ovrix::capture::testing {

struct Painter::Impl {
  struct Closer {
    void operator()(Display* display) const { XCloseDisplay(display); }
  };
  std::unique_ptr<Display, Closer> display;
  Window root = 0;
  GC gc = nullptr;
  std::vector<std::string> monitors;  // names defined by this painter
};

core::Result<std::unique_ptr<Painter>> Painter::Connect(const std::string& display) {
  auto impl = std::make_unique<Impl>();
  impl->display.reset(XOpenDisplay(display.c_str()));
  if (!impl->display) return core::Fail(core::Errorf("painter: cannot open display {}", display));
  impl->root = DefaultRootWindow(impl->display.get());
  impl->gc = XCreateGC(impl->display.get(), impl->root, 0, nullptr);
  // By default, drawing on the root is clipped by its child windows; this mode lets Fill paint
  // over them too.
  XSetSubwindowMode(impl->display.get(), impl->gc, IncludeInferiors);
  return std::make_unique<Painter>(std::move(impl));
}

Painter::Painter(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// The context is freed here because impl_, whose deleter closes the display, is destroyed only
// after this body has run.
Painter::~Painter() {
  XFreeGC(impl_->display.get(), impl_->gc);
}

void Painter::Fill(int x, int y, int width, int height, std::uint32_t rgb) {
  Display* display = impl_->display.get();
  // The colour is used directly as a pixel value, so it shows as 0xRRGGBB only where the root's
  // visual has that layout.
  XSetForeground(display, impl_->gc, rgb);
  XFillRectangle(display, impl_->root, impl_->gc, x, y, static_cast<unsigned>(width),
                 static_cast<unsigned>(height));
  XSync(display, False);
}

void Painter::ShowWindow(int x, int y, int width, int height, std::uint32_t rgb) {
  Display* display = impl_->display.get();
  XSetWindowAttributes attributes{};
  attributes.background_pixel = rgb;
  // Keeps a window manager from moving, resizing or decorating the window, so it appears exactly
  // where asked.
  attributes.override_redirect = True;
  const Window window = XCreateWindow(display, impl_->root, x, y, static_cast<unsigned>(width),
                                      static_cast<unsigned>(height), 0, CopyFromParent, InputOutput,
                                      nullptr, CWBackPixel | CWOverrideRedirect, &attributes);
  XMapWindow(display, window);
  XSync(display, False);
}

void Painter::SetMonitor(const std::string& name, int x, int y, int width, int height, bool primary,
                         bool take_output) {
  Display* display = impl_->display.get();
  std::vector<RROutput> outputs;
  if (take_output) {
    XRRScreenResources* resources = XRRGetScreenResources(display, impl_->root);
    outputs.push_back(resources->outputs[0]);
    XRRFreeScreenResources(resources);
  }
  const Atom atom = XInternAtom(display, name.c_str(), False);
  // The server refuses a name that is already in use, so an existing monitor
  // is replaced in the same batch of requests.
  for (const std::string& known : impl_->monitors) {
    if (known == name) XRRDeleteMonitor(display, impl_->root, atom);
  }
  XRRMonitorInfo monitor{};
  monitor.name = atom;
  monitor.primary = primary ? True : False;
  monitor.x = x;
  monitor.y = y;
  monitor.width = width;
  monitor.height = height;
  monitor.mwidth = width / 4;  // any plausible size in millimetres
  monitor.mheight = height / 4;
  // Without take_output this is 0, and the monitor is defined with no output attached.
  monitor.noutput = static_cast<int>(outputs.size());
  monitor.outputs = outputs.data();
  XRRSetMonitor(display, impl_->root, &monitor);
  XSync(display, False);
  // Erasing before adding keeps each name in the list once, however often it is redefined.
  std::erase(impl_->monitors, name);
  impl_->monitors.push_back(name);
}

void Painter::DeleteMonitor(const std::string& name) {
  Display* display = impl_->display.get();
  XRRDeleteMonitor(display, impl_->root, XInternAtom(display, name.c_str(), False));
  XSync(display, False);
  std::erase(impl_->monitors, name);
}

void Painter::UseCrosshairPointer() {
  Display* display = impl_->display.get();
  XDefineCursor(display, impl_->root, XCreateFontCursor(display, XC_crosshair));
  XSync(display, False);
}

void Painter::MovePointer(int x, int y) {
  Display* display = impl_->display.get();
  // With None as the source the warp is unconditional, and with the root as destination x and y
  // are absolute.
  XWarpPointer(display, None, impl_->root, 0, 0, 0, 0, x, y);
  XSync(display, False);
}

void Painter::MoveMouse(int x, int y) {
  Display* display = impl_->display.get();
  // Screen -1 means the one the pointer is on.
  XTestFakeMotionEvent(display, -1, x, y, CurrentTime);
  XSync(display, False);
}

}  // namespace ovrix::capture::testing
