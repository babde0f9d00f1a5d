/*
 * Asks the X server to gather what is drawn under a root window and tells whether it touched a
 * given rectangle. Creation checks two extensions and makes a damage object and a region. A query
 * turns queued notify events into a pending flag, and only when that is set moves the gathered
 * damage into the region and tests its rectangles.
 */
#include "capture/damage_x11.h"

#include <memory>
#include <span>

namespace ovrix::capture {
namespace {

struct XFreeDeleter {
  void operator()(XRectangle* rects) const { XFree(rects); }
};

// Edges are half-open, so touching is not overlapping: a rectangle at x 1920 misses a monitor with
// X 0 and W 1920.
bool overlaps(const XRectangle& r, const Monitor& m) {
  return r.x < m.X + m.W && m.X < r.x + r.width && r.y < m.Y + m.H && m.Y < r.y + r.height;
}

}  // namespace

core::Result<std::unique_ptr<DamageWatch>> DamageWatch::Create(Display* display, Window root) {
  int event_base = 0;
  int error_base = 0;
  int major = 0;
  int minor = 0;
  if (XDamageQueryExtension(display, &event_base, &error_base) == 0 ||
      XDamageQueryVersion(display, &major, &minor) == 0) {
    return core::Fail(core::Error::New("the server has no DAMAGE extension"));
  }
  int fixes_event = 0;
  int fixes_error = 0;
  int fixes_major = 0;
  int fixes_minor = 0;
  if (XFixesQueryExtension(display, &fixes_event, &fixes_error) == 0 ||
      XFixesQueryVersion(display, &fixes_major, &fixes_minor) == 0 || fixes_major < 2) {
    return core::Fail(core::Error::New("the server has no XFixes 2 extension"));
  }
  const XserverRegion parts = XFixesCreateRegion(display, nullptr, 0);
  // With this report level the server sends one event when the damage stops being empty, and no
  // other until a subtraction empties it.
  const Damage damage = XDamageCreate(display, root, XDamageReportNonEmpty);
  return std::make_unique<DamageWatch>(display, event_base, damage, parts);
}

DamageWatch::DamageWatch(Display* display, int event_base, Damage damage, XserverRegion parts)
    : display_(display), event_base_(event_base), damage_(damage), parts_(parts) {}

DamageWatch::~DamageWatch() {
  XDamageDestroy(display_, damage_);
  XFixesDestroyRegion(display_, parts_);
}

// Takes every queued event off the connection, whatever its type; after = 0 accepts any serial.
bool DamageWatch::drain(unsigned long after) {
  bool fresh = false;
  while (XEventsQueued(display_, QueuedAlready) > 0) {
    XEvent event;
    XNextEvent(display_, &event);
    if (event.type == event_base_ + XDamageNotify && event.xany.serial >= after) fresh = true;
  }
  return fresh;
}

core::Result<bool> DamageWatch::Damaged(const Monitor& rect) {
  if (drain(0)) pending_ = true;
  if (!pending_) return false;
  // Empty the damage into parts_ and read it. Drawing that the server did
  // after the subtraction is not in parts_; its event carries the number of
  // the subtraction request or a later one, and is kept for the next call.
  const unsigned long subtraction = NextRequest(display_);
  XDamageSubtract(display_, damage_, None, parts_);
  int count = 0;
  std::unique_ptr<XRectangle, XFreeDeleter> rects(XFixesFetchRegion(display_, parts_, &count));
  // Assigned, not or-ed: with subtraction 50, an event numbered 49 is already covered by parts_,
  // while one numbered 50 stays pending.
  pending_ = drain(subtraction);
  if (!rects) {
    pending_ = true;
    return core::Fail(
        core::Errorf("x11: cannot read the damaged region: {}", ErrDesktopUnavailable));
  }
  for (const XRectangle& r : std::span(rects.get(), static_cast<std::size_t>(count))) {
    if (overlaps(r, rect)) return true;
  }
  return false;
}

}  // namespace ovrix::capture
