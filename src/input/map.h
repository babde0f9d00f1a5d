// Placing a position of the streamed picture on the virtual desktop.
//
// Absolute coordinates run from 0 to 65535 over the whole virtual desktop, the
// union of all monitors: 0 is its left (top) edge, 65535 its last pixel column
// (row). Pixel p of a desktop n pixels wide is reached by ceil(p * 65536 / n),
// and absolute value a lands on pixel floor(a * n / 65536).
//
// Everything here is pure and may be called from any thread.
#ifndef OVRIX_INPUT_MAP_H_
#define OVRIX_INPUT_MAP_H_

#include <cstdint>
#include <span>

#include "capture/capture.h"

namespace ovrix::input {

// A position on the virtual desktop, in pixels.
struct Point {
  std::int64_t X = 0;
  std::int64_t Y = 0;

  friend bool operator==(const Point&, const Point&) = default;
};

// A rectangle of the virtual desktop, in pixels: Min is its top-left pixel,
// Max the corner just past its bottom-right pixel. Empty when it has no pixel.
struct Rect {
  Point Min;
  Point Max;

  [[nodiscard]] std::int64_t W() const { return Max.X - Min.X; }
  [[nodiscard]] std::int64_t H() const { return Max.Y - Min.Y; }
  [[nodiscard]] bool Empty() const { return W() <= 0 || H() <= 0; }

  friend bool operator==(const Rect&, const Rect&) = default;
};

// The bounds of the virtual desktop made of these monitors: the union of
// their rectangles, from (X, Y) to (X + W, Y + H) with the corners put in
// order. Monitors without a pixel add nothing; no monitor at all gives the
// empty rectangle at 0, 0.
[[nodiscard]] Rect Bounds(std::span<const capture::Monitor> monitors);

// Absolute coordinates for State::MoveTo, 0 .. 65535 on each axis.
struct Absolute {
  std::int32_t X = 0;
  std::int32_t Y = 0;

  friend bool operator==(const Absolute&, const Absolute&) = default;
};

// The absolute coordinates of position (x, y) of monitor, where x and y run
// from 0 at its left (top) edge to 1 at its right (bottom) edge, on the
// virtual desktop with the given bounds. The result always lies in the
// monitor's share of 0 .. 65535, whatever x and y are (also NaN, below 0 or
// above 1).
[[nodiscard]] Absolute MapToVirtual(const capture::Monitor& monitor, double x, double y,
                                    const Rect& desktop);

// One axis of MapToVirtual: a monitor starting at start with size pixels, on a
// desktop starting at desktop_start with desktop_size pixels, at fraction of
// the monitor. A desktop under one pixel gives 0.
[[nodiscard]] std::int32_t mapAxis(double start, double size, double desktop_start,
                                   double desktop_size, double fraction);

// The pixel, 0 .. size - 1 from the desktop's edge, on which the absolute
// coordinate lands along an axis of size pixels: floor(absolute * size /
// 65536), with absolute first limited to 0 .. 65535. For size up to 65536 it
// undoes mapAxis: ceil(p * 65536 / size) lies in [p * 65536 / size,
// p * 65536 / size + 1), and times size / 65536 that is [p, p + 1). Any other
// position inside pixel p lands on p too unless it lies within size / 65536 of
// the pixel's right edge (so a pixel's middle stays on it up to 32768 pixels).
// A size under 1 gives 0.
[[nodiscard]] std::int64_t absoluteToPixel(std::int32_t absolute, std::int64_t size);

}  // namespace ovrix::input

#endif  // OVRIX_INPUT_MAP_H_
