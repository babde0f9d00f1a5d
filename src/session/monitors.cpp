// Which monitor the media session streams, what the viewer is told about the
// monitors, and where the agent's own windows lie on the streamed one.
#include <algorithm>
#include <system_error>
#include <utility>

#include "core/log.h"
#include "core/thread.h"
#include "session/media.h"

namespace ovrix::session {
namespace {

// A rectangle by its corners, left/top inclusive, right/bottom exclusive.
struct span2d {
  std::int64_t x0, y0, x1, y1;
  // Also true for crossed corners, which is what intersecting two separate rectangles yields.
  [[nodiscard]] bool empty() const { return x0 >= x1 || y0 >= y1; }
};

// Accepts negative sizes by swapping the corners: x = 100 with w = -30 becomes x0 = 70, x1 = 100.
span2d ordered(std::int64_t x, std::int64_t y, std::int64_t w, std::int64_t h) {
  return {std::min(x, x + w), std::min(y, y + h), std::max(x, x + w), std::max(y, y + h)};
}

span2d ordered(const capture::Monitor& m) {
  return ordered(m.X, m.Y, m.W, m.H);
}

protocol::Monitor onWire(const capture::Monitor& m) {
  return {.Index = m.Index, .X = m.X, .Y = m.Y, .W = m.W, .H = m.H, .Primary = m.Primary};
}

}  // namespace

// Answers from the cache while it is fresh and otherwise lists with mu_ released, because listing
// can block. Two threads may therefore list at the same time, and the later one to finish sets the
// cache.
mediaSession::monitorListing mediaSession::monitorList() {
  {
    std::lock_guard lock(mu_);
    if (monitors_ && core::Clock::now() - monitors_at_ < cfg_.monitorsFresh) {
      return {.monitors = monitors_, .err = std::nullopt};
    }
  }
  core::Result<std::vector<capture::Monitor>> listed = cfg_.Monitors();
  if (!listed) {
    std::lock_guard lock(mu_);
    // A failure hands back the last known list, if there is one, beside the error. monitors_at_
    // stays as it was, so the next call tries again.
    return {.monitors = monitors_, .err = listed.error()};
  }
  bool changed = false;
  {
    std::lock_guard lock(mu_);
    // The first listing has nothing to differ from and does not count as a change.
    changed = monitors_ && *monitors_ != *listed;
    monitors_ = *listed;
    monitors_at_ = core::Clock::now();
  }
  // Must come after the lock is released, since sendMonitors calls back into monitorList and takes
  // mu_. That inner call normally finds the cache just stamped above, and a relisting with the
  // same result is no change, so the recursion ends.
  if (changed) sendMonitors();
  return {.monitors = std::move(*listed), .err = std::nullopt};
}

// Ignores a listing error when an older list is there, so callers keep working on the last known
// layout.
std::optional<mediaSession::streamGeometry> mediaSession::geometry() {
  monitorListing listed = monitorList();
  if (!listed.monitors) return std::nullopt;
  int monitor = 0;
  {
    std::lock_guard lock(mu_);
    monitor = monitor_;
  }
  std::optional<capture::Monitor> streamed;
  for (const capture::Monitor& m : *listed.monitors) {
    if (m.Index == monitor) streamed = m;
  }
  if (!streamed) return std::nullopt;
  return streamGeometry{.monitor = *streamed, .bounds = input::Bounds(*listed.monitors)};
}

// With no listing ever made, the message still goes out, carrying the chosen index and no
// monitors.
void mediaSession::sendMonitors() {
  monitorListing listed = monitorList();
  if (listed.err) core::Logf("monitors: {}", *listed.err);
  protocol::Control message{.T = "monitors"};
  {
    std::lock_guard lock(mu_);
    message.Monitor = monitor_;
  }
  if (listed.monitors) {
    for (const capture::Monitor& m : *listed.monitors)
      message.Monitors.push_back(onWire(m));
  }
  (void)trySendControl(message);
}

void mediaSession::pickMonitor(std::int64_t index) {
  const monitorListing listed = monitorList();
  const bool known = listed.monitors && std::ranges::any_of(*listed.monitors, [&](const auto& m) {
                       return m.Index == index;
                     });
  if (known) {
    std::function<void()> cancel;
    bool switched = false;
    {
      std::lock_guard lock(mu_);
      // Picking the monitor already streamed must not restart the run.
      switched = monitor_ != index;
      monitor_ = static_cast<int>(index);
      cancel = run_cancel_;
    }
    // Called with mu_ released, because request_stop runs the registered stop callbacks on this
    // very thread. The ended run makes streamLoop start another, which reads the new monitor_.
    if (switched && cancel) cancel();
  }
  sendMonitors();
}

void mediaSession::requestMonitor(std::optional<std::int64_t> pick) {
  {
    std::lock_guard lock(mu_);
    // A listing request is stored as a filled outer optional around an empty inner one, which
    // keeps it distinct from no request. If picks 2 and 3 arrive while 1 is served, 3 overwrites 2
    // and only 3 is served.
    monitor_next_ = pick;
    if (monitor_busy_) return;  // the serving thread takes it next
    monitor_busy_ = true;
  }
  auto serve = [self = shared_from_this()] {
    for (;;) {
      std::optional<std::int64_t> next;
      {
        std::lock_guard lock(self->mu_);
        if (!self->monitor_next_) {
          // Cleared in the same locked step that found nothing waiting. Otherwise a request
          // arriving in between would see a busy thread that is about to leave, and would stay
          // unserved.
          self->monitor_busy_ = false;
          return;
        }
        // Emptied before serving, so a request that arrives meanwhile is kept for the next pass.
        next = *std::exchange(self->monitor_next_, std::nullopt);
      }
      if (next) {
        self->pickMonitor(*next);
      } else {
        self->sendMonitors();
      }
    }
  };
  try {
    core::Go(std::move(serve));
  } catch (const std::system_error& e) {
    // No thread to be had: the request is lost, the next one tries again.
    {
      std::lock_guard lock(mu_);
      monitor_next_.reset();
      monitor_busy_ = false;
    }
    core::Logf("monitor: {}", e.what());
  }
}

void mediaSession::onFallback(const std::vector<capture::Monitor>& list) {
  {
    std::lock_guard lock(mu_);
    // Storing the list with a new time lets sendMonitors below answer from the cache instead of
    // listing again. If no monitor is primary, monitor_ keeps its value.
    monitors_ = list;
    monitors_at_ = core::Clock::now();
    for (const capture::Monitor& m : list) {
      if (m.Primary) monitor_ = m.Index;
    }
  }
  sendMonitors();
}

std::vector<protocol::Rect> ownOnMonitor(const std::vector<ScreenRect>& rects,
                                         const capture::Monitor& monitor) {
  std::vector<protocol::Rect> out;
  const span2d screen = ordered(monitor);
  // Also keeps the divisions below from dividing by zero.
  if (screen.empty()) return out;
  const auto w = static_cast<double>(monitor.W);
  const auto h = static_cast<double>(monitor.H);
  for (const ScreenRect& r : rects) {
    const span2d own = ordered(r.X, r.Y, r.W, r.H);
    const span2d cut{std::max(own.x0, screen.x0), std::max(own.y0, screen.y0),
                     std::min(own.x1, screen.x1), std::min(own.y1, screen.y1)};
    // Windows off this monitor, or merely touching its edge, leave nothing. On a 1920x1080 monitor
    // at X = 1920, a window at X = 1800, 240 wide, is cut to 1920..2040 and gives X = 0 and W =
    // 120 / 1920 = 0.0625.
    if (cut.empty()) continue;
    out.push_back({.X = static_cast<double>(cut.x0 - monitor.X) / w,
                   .Y = static_cast<double>(cut.y0 - monitor.Y) / h,
                   .W = static_cast<double>(cut.x1 - cut.x0) / w,
                   .H = static_cast<double>(cut.y1 - cut.y0) / h});
  }
  return out;
}

void mediaSession::watchOwn() {
  const std::stop_token token = stop_.get_token();
  std::optional<std::vector<protocol::Rect>> last_sent;
  core::Clock::time_point next = core::Clock::now();
  while (!token.stop_requested()) {
    if (std::optional<streamGeometry> g = geometry()) {
      std::vector<protocol::Rect> rects = ownOnMonitor(cfg_.OwnRects(), g->monitor);
      // Nothing sent yet counts as a difference, so even an empty list goes out once.
      if (!last_sent || *last_sent != rects) {
        if (trySendControl(protocol::Control{.T = "own", .Rects = rects})) {
          core::Logf("own windows shown to the viewer: {}", rects.size());
          // Remembered only after a successful send, so rectangles that met no open channel are
          // tried again on the next beat.
          last_sent = std::move(rects);
        }
      }
    }
    // A ticker: passes stay on the beat, and one that ran late is not made up.
    next += cfg_.ownEvery;
    // With a beat of 100 ms and a first pass of 250 ms, next moves from 100 to 250: the second
    // pass starts at once and the third is due at 350.
    if (const auto now = core::Clock::now(); next < now) next = now;
    if (!core::SleepUntil(token, next)) return;
  }
}

}  // namespace ovrix::session
