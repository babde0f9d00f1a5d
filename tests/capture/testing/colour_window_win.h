// A borderless, topmost window of one colour on a thread of its own, for the
// tests of the Windows capture layer: what it shows is what a capturer must
// find. Its thread is the foreground thread, so the pointer it sets is the
// one GetCursorInfo reports.
//
// Every operation waits (at most kWait) until the window's thread has done it.
#ifndef OVRIX_TESTS_CAPTURE_TESTING_COLOUR_WINDOW_WIN_H_
#define OVRIX_TESTS_CAPTURE_TESTING_COLOUR_WINDOW_WIN_H_

#include <windows.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <thread>

#include "capture/capture.h"
#include "core/error.h"

namespace ovrix::capture::testing {

class ColourWindow {
 public:
  static constexpr std::chrono::seconds kWait{10};

  ColourWindow() = default;  // use Open

  // A window at (x, y), width x height screen pixels, filled with rgb
  // (0xRRGGBB).
  static core::Result<std::unique_ptr<ColourWindow>> Open(int x, int y, int width, int height,
                                                          std::uint32_t rgb);
  // Destroys the window and ends its thread.
  ~ColourWindow();
  ColourWindow(const ColourWindow&) = delete;
  ColourWindow& operator=(const ColourWindow&) = delete;

  // Fills the window with rgb; returns once it is painted.
  [[nodiscard]] core::Status Repaint(std::uint32_t rgb);
  // Makes the arrow the pointer of the window's thread.
  [[nodiscard]] core::Status UseArrowPointer();
  // ShowCursor on the window's thread: false hides the pointer.
  [[nodiscard]] core::Status ShowPointer(bool show);

  [[nodiscard]] HWND Handle() const { return hwnd_; }

  // For the window procedure.
  [[nodiscard]] std::uint32_t Colour() const { return rgb_.load(); }

 private:
  [[nodiscard]] core::Status Ask(UINT message, WPARAM wParam);

  std::atomic<std::uint32_t> rgb_{0};
  HWND hwnd_ = nullptr;
  std::thread thread_;
};

// The colour 0xRRGGBB of picture pixel (x, y).
inline std::uint32_t PixelAt(const Frame& frame, int x, int y) {
  const auto at = static_cast<std::size_t>(y * frame.Stride + 4 * x);
  return static_cast<std::uint32_t>(frame.BGRA[at + 2]) << 16 |
         static_cast<std::uint32_t>(frame.BGRA[at + 1]) << 8 | frame.BGRA[at];
}

}  // namespace ovrix::capture::testing

#endif  // OVRIX_TESTS_CAPTURE_TESTING_COLOUR_WINDOW_WIN_H_
