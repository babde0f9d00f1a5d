// One connection to the X server, owned by one user of it.
//
// Xlib hands protocol errors to a process-wide handler whose default ends the
// process. A Connection registers a hook of its own that swallows the errors
// of requests made on it, so that a failed request shows only in what its Xlib
// call returns (a null image, a zero status) and nothing process-wide changes.
// The hook sees errors whenever Xlib reads from the connection: while it waits
// for a reply, and in WaitForEvents.
//
// A connection that breaks (the server goes away) still ends the process:
// Xlib's process-wide fatal-error handler runs before any per-connection hook,
// and replacing it is for the program's start-up to decide, not for a library.
//
// Threads: a Connection, and everything made on it, is used by one thread at a
// time; the capturer that owns one uses it only on the thread that calls Next.
// Separate connections may be used on separate threads at the same time.
#ifndef OVRIX_CAPTURE_DISPLAY_X11_H_
#define OVRIX_CAPTURE_DISPLAY_X11_H_

#include <memory>
#include <stop_token>
#include <string>

#include "capture/xlib_x11.h"
#include "core/cancel.h"
#include "core/error.h"

namespace ovrix::capture {

class Connection {
 public:
  // Connects to the display called name, or to $DISPLAY when name is empty.
  // Fails wrapping ErrDesktopUnavailable when DISPLAY is unset or the server
  // cannot be reached.
  [[nodiscard]] static core::Result<Connection> Open(const std::string& name);

  [[nodiscard]] Display* Get() const { return display_.get(); }
  // The root window of the default screen.
  [[nodiscard]] Window Root() const;

  // Waits until the server has sent something (an event or anything else;
  // what is already read counts too), at most limit: true if something came,
  // false if the time ran out. A cancelled token ends the wait with
  // core::ErrCancelled. What came stays for Xlib to read.
  [[nodiscard]] core::Result<bool> WaitForEvents(std::stop_token token,
                                                 core::Clock::duration limit);

 private:
  struct Closer {
    void operator()(Display* display) const;
  };
  explicit Connection(Display* display) : display_(display) {}

  std::unique_ptr<Display, Closer> display_;
};

}  // namespace ovrix::capture

#endif  // OVRIX_CAPTURE_DISPLAY_X11_H_
