// Reading a rectangle of the X screen into a BGRA picture: the way pixels
// travel from the server (shared memory or the protocol) behind one interface,
// so that the capturer is the same for both.
//
// Threads: as the Connection the grabber reads through; the connection must
// outlive the grabber.
#ifndef OVRIX_CAPTURE_GRABBER_X11_H_
#define OVRIX_CAPTURE_GRABBER_X11_H_

#include <cstdint>
#include <memory>
#include <span>

#include "capture/xlib_x11.h"
#include "core/error.h"

namespace ovrix::capture {

class Grabber {
 public:
  virtual ~Grabber() = default;

  // Copies the picture's size of the root window, from (x, y), into Pixels().
  // Fails wrapping ErrDesktopUnavailable when the server refuses (the area is
  // off the screen, the screen is not readable).
  [[nodiscard]] virtual core::Status Grab(int x, int y) = 0;
  // The latest picture: H rows of 4 * W bytes, blue, green, red, unused. It
  // belongs to the grabber and is overwritten by the next Grab; the capturer
  // may draw into it (the pointer). Empty after a failed Resize.
  [[nodiscard]] virtual std::span<std::uint8_t> Pixels() = 0;
  // Makes room for pictures of the new size; the old picture is gone. After a
  // failure the grabber holds nothing and every Grab fails.
  [[nodiscard]] virtual core::Status Resize(int width, int height) = 0;
};

struct ImageFree {
  void operator()(XImage* image) const;
};
// An XImage and the pixels Xlib allocated for it.
using ImagePtr = std::unique_ptr<XImage, ImageFree>;

// Whether the image holds what Frame needs without conversion: 32 bits per
// pixel, red, green and blue in the low three bytes of a little-endian pixel,
// rows of 4 * width bytes. The error names the layout found.
[[nodiscard]] core::Status checkLayout(const XImage& image);

// A Grabber that reads through MIT-SHM into a shared-memory image reused for
// every grab. Fails when the server has no MIT-SHM or cannot share memory with
// this process (it runs on another machine).
[[nodiscard]] core::Result<std::unique_ptr<Grabber>> makeShmGrabber(Display* display, Window root,
                                                                    int width, int height);

// A Grabber that reads with XGetImage over the protocol: slower, but works
// with every server.
[[nodiscard]] core::Result<std::unique_ptr<Grabber>> makeImageGrabber(Display* display, Window root,
                                                                      int width, int height);

}  // namespace ovrix::capture

#endif  // OVRIX_CAPTURE_GRABBER_X11_H_
