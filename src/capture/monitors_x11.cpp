#include "capture/monitors_x11.h"

#include <memory>
#include <span>

#include "capture/display_x11.h"

namespace ovrix::capture {
namespace {

struct MonitorsFree {
  void operator()(XRRMonitorInfo* monitors) const { XRRFreeMonitors(monitors); }
};

bool hasMonitorList(Display* display) {
  int event_base = 0;
  int error_base = 0;
  int major = 0;
  int minor = 0;
  // Both answers are kept by Xrandr after the first call on a connection.
  return XRRQueryExtension(display, &event_base, &error_base) != 0 &&
         XRRQueryVersion(display, &major, &minor) != 0 && (major > 1 || (major == 1 && minor >= 5));
}

// The whole screen, for servers without RandR 1.5. Its size is asked afresh
// because Xlib's copy of the screen size is only refreshed by events.
core::Result<MonitorEntry> wholeScreen(Display* display, Window root) {
  Window ignored_root = 0;
  int x = 0;
  int y = 0;
  unsigned width = 0;
  unsigned height = 0;
  unsigned border = 0;
  unsigned depth = 0;
  if (XGetGeometry(display, root, &ignored_root, &x, &y, &width, &height, &border, &depth) == 0) {
    return core::Fail(core::Errorf("x11: cannot read the screen size: {}", ErrDesktopUnavailable));
  }
  MonitorEntry entry;
  entry.Info.W = static_cast<int>(width);
  entry.Info.H = static_cast<int>(height);
  entry.Info.Primary = true;
  return entry;
}

}  // namespace

core::Result<std::vector<MonitorEntry>> readMonitors(Display* display, Window root) {
  if (!hasMonitorList(display)) {
    auto screen = wholeScreen(display, root);
    if (!screen) return core::Fail(screen.error());
    return std::vector<MonitorEntry>{*screen};
  }
  int count = -1;
  std::unique_ptr<XRRMonitorInfo, MonitorsFree> list(XRRGetMonitors(display, root, True, &count));
  if (count < 0) {
    return core::Fail(core::Errorf("x11: cannot list the monitors: {}", ErrDesktopUnavailable));
  }
  std::vector<MonitorEntry> entries;
  for (const XRRMonitorInfo& m : std::span(list.get(), static_cast<std::size_t>(count))) {
    MonitorEntry entry;
    entry.Info.X = m.x;
    entry.Info.Y = m.y;
    entry.Info.W = m.width;
    entry.Info.H = m.height;
    entry.Info.Primary = m.primary != 0;
    entry.Handle = m.name;
    entries.push_back(entry);
  }
  return entries;
}

core::Result<std::optional<Monitor>> currentRect(Display* display, Window root,
                                                 MonitorHandle handle) {
  auto entries = readMonitors(display, root);
  if (!entries) return core::Fail(entries.error());
  for (const MonitorEntry& entry : *entries) {
    if (entry.Handle == handle) return entry.Info;
  }
  return std::nullopt;
}

core::Result<std::vector<MonitorEntry>> enumMonitors() {
  // A connection of its own, closed on return, so that any thread may list.
  auto connection = Connection::Open("");
  if (!connection) return core::Fail(connection.error());
  return readMonitors(connection->Get(), connection->Root());
}

void MakeDPIAware() {}

}  // namespace ovrix::capture
