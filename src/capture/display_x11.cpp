#include "capture/display_x11.h"

#include <cstdlib>

#include "capture/capture.h"
#include "core/text.h"

namespace ovrix::capture {
namespace {

// The per-connection error hook: every error is taken as handled, so Xlib
// neither calls the process-wide handler nor lets the request succeed.
int swallowError(Display* /*display*/, xError* /*error*/, XExtCodes* /*codes*/, int* result) {
  *result = 0;
  return 1;
}

}  // namespace

core::Result<Connection> Connection::Open(const std::string& name) {
  const char* env = std::getenv("DISPLAY");
  if (name.empty() && (env == nullptr || *env == '\0')) {
    return core::Fail(core::Errorf("x11: DISPLAY is not set: {}", ErrDesktopUnavailable));
  }
  Display* display = XOpenDisplay(name.empty() ? nullptr : name.c_str());
  if (display == nullptr) {
    return core::Fail(core::Errorf("x11: cannot open display {}: {}",
                                   core::Quote(name.empty() ? env : name), ErrDesktopUnavailable));
  }
  Connection connection(display);
  // A private extension slot gives the connection an error hook of its own.
  XExtCodes* codes = XAddExtension(display);
  if (codes == nullptr) {
    return core::Fail(core::Errorf("x11: cannot install an error hook: {}", ErrDesktopUnavailable));
  }
  XESetError(display, codes->extension, swallowError);
  return connection;
}

Window Connection::Root() const {
  return DefaultRootWindow(display_.get());
}

void Connection::Closer::operator()(Display* display) const {
  XCloseDisplay(display);
}

}  // namespace ovrix::capture
