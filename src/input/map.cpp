/*
 * Converts between a position on one monitor, the absolute range and desktop pixels. Bounds
 * supplies the desktop rectangle, MapToVirtual runs mapAxis once per axis against it, and
 * absoluteToPixel goes back from the range to a pixel offset.
 */
#include "input/map.h"

#include <algorithm>
#include <cmath>

namespace ovrix::input {
namespace {

// The absolute range: 65536 steps, the last one 65535.
constexpr double kSteps = 65536.0;
constexpr double kLast = 65535.0;

}  // namespace

Rect Bounds(std::span<const capture::Monitor> monitors) {
  Rect bounds;
  bool any = false;
  for (const capture::Monitor& m : monitors) {
    // The sum is made in 64 bits so that X + W cannot overflow 32; min and max order the edges, so
    // X = 100 with W = -50 spans 50 to 100.
    const std::int64_t x0 = std::min<std::int64_t>(m.X, std::int64_t{m.X} + m.W);
    const std::int64_t x1 = std::max<std::int64_t>(m.X, std::int64_t{m.X} + m.W);
    const std::int64_t y0 = std::min<std::int64_t>(m.Y, std::int64_t{m.Y} + m.H);
    const std::int64_t y1 = std::max<std::int64_t>(m.Y, std::int64_t{m.Y} + m.H);
    if (x0 == x1 || y0 == y1) continue;
    // The first rectangle replaces the initial one; merging with that would stretch the bounds to
    // 0, 0.
    if (!any) {
      bounds = {{x0, y0}, {x1, y1}};
      any = true;
      continue;
    }
    bounds.Min.X = std::min(bounds.Min.X, x0);
    bounds.Min.Y = std::min(bounds.Min.Y, y0);
    bounds.Max.X = std::max(bounds.Max.X, x1);
    bounds.Max.Y = std::max(bounds.Max.Y, y1);
  }
  return bounds;
}

std::int32_t mapAxis(double start, double size, double desktop_start, double desktop_size,
                     double fraction) {
  if (desktop_size < 1) return 0;
  double f = fraction;
  if (!(f > 0)) {
    f = 0;  // also NaN
  } else if (f > 1) {
    f = 1;
  }
  // The first and last step of this monitor. One starting at 1920 with 1920 pixels on a desktop of
  // 3840 has 32768 to 65535; fraction 0.5 gives 49152, and fraction 1 gives 65536, which is cut to
  // hi.
  const double lo = std::ceil((start - desktop_start) * kSteps / desktop_size);
  const double hi = std::ceil((start + size - desktop_start) * kSteps / desktop_size) - 1;
  double c = std::ceil((start + size * f - desktop_start) * kSteps / desktop_size);
  // lo is applied last, so it wins when the share is empty (size 0 makes hi = lo - 1); std::clamp
  // is undefined for such limits.
  c = std::max(std::min(c, hi), lo);
  c = std::clamp(c, 0.0, kLast);
  return static_cast<std::int32_t>(c);
}

Absolute MapToVirtual(const capture::Monitor& monitor, double x, double y, const Rect& desktop) {
  return {
      mapAxis(monitor.X, monitor.W, static_cast<double>(desktop.Min.X),
              static_cast<double>(desktop.W()), x),
      mapAxis(monitor.Y, monitor.H, static_cast<double>(desktop.Min.Y),
              static_cast<double>(desktop.H()), y),
  };
}

std::int64_t absoluteToPixel(std::int32_t absolute, std::int64_t size) {
  if (size < 1) return 0;
  const std::int64_t a = std::clamp(absolute, 0, 65535);
  return a * size / 65536;  // below size, as a < 65536
}

}  // namespace ovrix::input
