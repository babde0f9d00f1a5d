// Health, pacing and the option setters of the streaming loop.
#include <algorithm>
#include <array>
#include <utility>

#include "stream/stream.h"

namespace ovrix::stream {

using namespace std::chrono_literals;

// Turns failures into a state and a growing delay, decides when a picture is due, and builds the
// setters that fill the options before a run. Anything that is neither a capture sentinel nor
// errCaptureFailed counts as an encoder failure, so capture errors must arrive wrapped. The health
// and pacing values persist between calls, and the loop resets them.
protocol::State stateFor(const core::Error& failure) {
  if (core::Is(failure, capture::ErrDesktopUnavailable)) return kLocked;
  if (core::Is(failure, capture::ErrMonitorGone)) return kNoDesktop;
  if (core::Is(failure, errCaptureFailed)) return kCaptureFailed;
  return kEncoderFailed;
}

std::pair<core::Clock::duration, protocol::State> Health::Fail(const core::Error& failure) {
  static constexpr std::array<core::Clock::duration, 6> kBackoff = {1s, 2s, 4s, 8s, 16s, 30s};
  // The delay is picked before the count goes up: failures 0 waits 1s, 3 waits 8s, and 5 or more
  // stay at 30s.
  const auto step = static_cast<std::size_t>(failures < 0 ? 0 : failures);
  const core::Clock::duration delay = kBackoff[step < kBackoff.size() ? step : kBackoff.size() - 1];
  ++failures;
  return {delay, stateFor(failure)};
}

bool Pacer::Ready(bool changed, core::Clock::time_point now) {
  if (!changed) {
    // An unchanged picture passes at most once a second, whatever the interval.
    if (last && now - *last < 1s) return false;
    last = now;
    return true;
  }
  const core::Clock::duration every = interval > core::Clock::duration::zero() ? interval : 33ms;
  if (!last) {
    last = now;
    return true;
  }
  const core::Clock::time_point due = *last + every;
  // A quarter of the interval is tolerated as jitter: at 33ms a picture passes from 24.75ms on.
  // Recording the due time, not the early arrival, keeps early pictures from raising the average
  // rate.
  if (now < due - every / 4) return false;
  last = std::max(due, now);
  return true;
}

core::Status sleepCtx(std::stop_token token, core::Clock::duration d) {
  return core::SleepFor(std::move(token), d);
}

Option WithMonitor(int index) {
  return [index](options& o) { o.monitor = index; };
}

Option WithMonitorList(MonitorsFunc list,
                       std::function<void(const std::vector<capture::Monitor>&)> on_monitors) {
  return [list = std::move(list), on = std::move(on_monitors)](options& o) {
    if (list) o.monitors = list;
    o.onMonitors = on;
  };
}

Option WithLoss(core::Queue<double>& loss) {
  // Only the address is kept, so the queue must outlive the run.
  return [q = &loss](options& o) { o.loss = q; };
}

Option WithKeyframe(core::Queue<std::monostate>& keyframe) {
  return [q = &keyframe](options& o) { o.keyframe = q; };
}

Option WithQuality(protocol::Quality quality) {
  return [quality = std::move(quality)](options& o) { o.quality = quality; };
}

Option WithQualityChanges(core::Queue<protocol::Quality>& changes) {
  return [q = &changes](options& o) { o.qualityCh = q; };
}

Option WithSleep(SleepFunc sleep) {
  return [sleep = std::move(sleep)](options& o) {
    if (sleep) o.sleep = sleep;
  };
}

Option WithClock(NowFunc now) {
  return [now = std::move(now)](options& o) {
    if (now) o.now = now;
  };
}

}  // namespace ovrix::stream
