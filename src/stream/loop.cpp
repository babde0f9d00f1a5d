// The streaming loop itself: one loop per Run, on the caller's thread.
#include <algorithm>
#include <utility>

#include "core/log.h"
#include "stream/stream.h"

namespace ovrix::stream {
namespace {

using namespace std::chrono_literals;

// Captures pictures, paces and encodes them, and hands the result to the sink until cancelled or a
// step returns an error. The capturer and encoder are opened lazily and dropped on failure, so the
// next pass remakes them after a backoff. Quality, loss and keyframe requests are drained from
// queues between pictures, on the loop's own thread, so the state needs no lock. The applied
// bitrate outlives each encoder and is given to its successor.
constexpr int kCeilingKbps = 2500;
constexpr int kSmootherKbps = 1200;
constexpr int kFloorKbps = 300;
constexpr core::Clock::duration kChangedInterval = 33ms;
// About 15 pictures a second under the same 2500 kbps ceiling, so each picture can take roughly
// twice the bits it gets at 33ms.
constexpr core::Clock::duration kSharperInterval = std::chrono::nanoseconds(66'666'666);

// Reads everything pending in q without waiting; forgets q once it is closed.
template <typename T, typename F>
void drain(core::Queue<T>*& q, F&& each) {
  // The pointer is taken by reference, so clearing it changes the caller's option and later calls
  // skip the closed queue.
  while (q != nullptr) {
    std::optional<T> v = q->TryRecv();
    if (v) {
      each(std::move(*v));
      continue;
    }
    if (q->Closed()) q = nullptr;
    return;
  }
}

class loop {
 public:
  // monitor_ is read from o_, not from the moved-out parameter, which relies on o_ being declared
  // before it.
  loop(options opts, OpenFunc open, NewEncoderFunc new_encoder, SinkFunc sink, StateFunc on_state)
      : o_(std::move(opts)),
        open_(std::move(open)),
        new_encoder_(std::move(new_encoder)),
        sink_(std::move(sink)),
        on_state_(std::move(on_state)),
        monitor_(o_.monitor) {}

  ~loop() { closeAll(); }
  loop(const loop&) = delete;
  loop& operator=(const loop&) = delete;

  void setQuality(const protocol::Quality& quality);
  core::Status run(std::stop_token token);

 private:
  core::Status handleFrame(const std::stop_token& token, const capture::Frame& frame);
  void readQuality();
  void readLoss();
  core::Status fail(const std::stop_token& token, const core::Error& failure);
  void healthy();
  core::Status fallBackToPrimary(const std::stop_token& token, const core::Error& cause);
  void setBitrate(int kbps) {
    if (encoder_) encoder_->SetBitrate(kbps);
  }
  void closeCapturer();
  void closeEncoder();
  void closeAll() {
    closeCapturer();
    closeEncoder();
  }

  options o_;
  OpenFunc open_;
  NewEncoderFunc new_encoder_;
  SinkFunc sink_;
  StateFunc on_state_;

  // Starts as the requested monitor; a fallback to the primary replaces it for the rest of the
  // run.
  int monitor_;
  Health health_;
  std::unique_ptr<capture::Capturer> capturer_;
  std::unique_ptr<encode::Encoder> encoder_;
  int enc_w_ = 0;
  int enc_h_ = 0;
  protocol::State state_;
  std::optional<core::Clock::time_point> last_sent_;
  // Set after an encoder failure so the next picture skips pacing. Skipping the pacing return also
  // keeps the failure count, so the backoff goes on growing.
  bool retry_ = false;
  Pacer pacer_;
  // Remembers a change that has not been sent yet, so that a following still picture is paced as a
  // changed one.
  bool pending_change_ = false;
  bool want_key_ = false;
  int base_kbps_ = kCeilingKbps;
  // Zero means no loss value has been applied since the last quality change; the next one starts
  // from the ceiling.
  int target_kbps_ = 0;
  // Zero means no rate was ever set and the encoder keeps its own.
  int applied_kbps_ = 0;
  core::Clock::duration frame_interval_ = kChangedInterval;
};

void loop::setQuality(const protocol::Quality& quality) {
  int kbps = kCeilingKbps;
  core::Clock::duration interval = kChangedInterval;
  if (quality == "sharper") {
    interval = kSharperInterval;
  } else if (quality == "smoother") {
    kbps = kSmootherKbps;
  }
  frame_interval_ = interval;
  pacer_.interval = interval;
  base_kbps_ = kbps;
  target_kbps_ = 0;
  // "auto" leaves the encoder at its own starting rate until something was set.
  if ((quality.empty() || quality == "auto") && applied_kbps_ == 0) return;
  applied_kbps_ = kbps;
  setBitrate(kbps);
}

core::Status loop::run(std::stop_token token) {
  while (!token.stop_requested()) {
    if (!capturer_) {
      core::Result<std::unique_ptr<capture::Capturer>> opened = open_(monitor_);
      if (!opened) {
        core::Status next =
            core::Is(opened.error(), capture::ErrMonitorGone)
                ? fallBackToPrimary(token, opened.error())
                : fail(token, core::Errorf("{}: {}", errCaptureFailed, opened.error()));
        // An error here comes from the cancelled or failed sleep and ends the run; success means
        // try to open again.
        if (!next) return next;
        continue;
      }
      capturer_ = std::move(*opened);
      // A new picture source starts with a keyframe.
      if (encoder_) want_key_ = true;
      // A fresh pacer has no last time, so the first picture of the new source is due at once.
      pacer_ = Pacer{.interval = frame_interval_, .last = std::nullopt};
    }

    core::Result<capture::Frame> frame = capturer_->Next(token);
    if (!frame) {
      if (token.stop_requested()) return core::Fail(core::ErrCancelled);
      const core::Error& err = frame.error();
      if (core::Is(err, capture::ErrMonitorSizeChanged)) {
        closeEncoder();  // remade at the new size by the next picture
        continue;
      }
      closeCapturer();
      core::Status next = core::Is(err, capture::ErrMonitorGone)
                              ? fallBackToPrimary(token, err)
                              : fail(token, core::Errorf("{}: {}", errCaptureFailed, err));
      if (!next) return next;
      continue;
    }
    if (core::Status handled = handleFrame(token, *frame); !handled) return handled;
  }
  return core::Fail(core::ErrCancelled);
}

core::Status loop::handleFrame(const std::stop_token& token, const capture::Frame& frame) {
  if (frame.BGRA.empty()) return {};
  readQuality();
  readLoss();

  bool forced = false;
  drain(o_.keyframe, [&](std::monostate) {
    want_key_ = true;
    forced = true;
  });

  const core::Clock::time_point now = o_.now();
  const bool changed = frame.Changed || pending_change_;
  const bool ready = pacer_.Ready(changed, now);
  if (!ready && !retry_ && !forced) {
    pending_change_ = changed;
    health_.failures = 0;
    return {};
  }
  pending_change_ = false;
  if (encoder_ && (enc_w_ != frame.W || enc_h_ != frame.H)) closeEncoder();

  if (!encoder_) {
    core::Result<std::unique_ptr<encode::Encoder>> made = new_encoder_(frame.W, frame.H);
    if (!made) {
      retry_ = true;
      return fail(token, made.error());
    }
    encoder_ = std::move(*made);
    enc_w_ = frame.W;
    enc_h_ = frame.H;
    if (applied_kbps_ != 0) encoder_->SetBitrate(applied_kbps_);
  }
  if (want_key_) {
    encoder_->RequestKeyframe();
    want_key_ = false;
  }

  // Whether the picture differs from the one the encoder was given last: a
  // change held back by the pacer counts.
  capture::Frame given = frame;
  given.Changed = changed;
  core::Result<core::Bytes> encoded = encoder_->Encode(given);
  if (!encoded) {
    closeEncoder();
    retry_ = true;
    return fail(token, encoded.error());
  }
  retry_ = false;
  if (encoded->empty()) {
    // The encoder's pipeline holds the picture; count the next one as changed.
    health_.failures = 0;
    pending_change_ = true;
    return {};
  }

  const std::chrono::nanoseconds duration =
      last_sent_ ? std::chrono::duration_cast<std::chrono::nanoseconds>(now - *last_sent_)
                 : kFirstDuration;
  last_sent_ = now;
  if (core::Status sent = sink_(*encoded, duration); !sent) return sent;
  healthy();
  return {};
}

void loop::readQuality() {
  drain(o_.qualityCh, [this](protocol::Quality q) { setQuality(q); });
}

void loop::readLoss() {
  const int before = applied_kbps_;
  drain(o_.loss, [this](double loss) {
    const int ceiling = base_kbps_ < 1 ? kCeilingKbps : base_kbps_;
    // Even a loss between the two thresholds fixes the rate at the ceiling the first time,
    // replacing the encoder's own rate.
    if (target_kbps_ == 0) target_kbps_ = ceiling;
    if (loss > 0.1) {
      // Halving on heavy loss and growing by a tenth on light loss backs off fast and recovers
      // slowly: 2500 falls to 1250 at loss 0.2, then rises to 1375 at 0.01. Losses from 0.02 to
      // 0.1 leave it alone.
      target_kbps_ /= 2;
    } else if (loss < 0.02) {
      target_kbps_ = target_kbps_ * 11 / 10;
    }
    // With a ceiling of 1200, a step up to 1320 is cut back to 1200; a halving from 500 to 250 is
    // lifted to 300.
    target_kbps_ = std::max(std::min(target_kbps_, ceiling), kFloorKbps);
    applied_kbps_ = target_kbps_;
  });
  // One change per picture, after every pending value was folded in.
  if (applied_kbps_ != before) setBitrate(applied_kbps_);
}

core::Status loop::fail(const std::stop_token& token, const core::Error& failure) {
  auto [delay, state] = health_.Fail(failure);
  // Repeated failures of the same kind are reported once, though each one still lengthens the
  // delay.
  if (state != state_) {
    state_ = state;
    // Why streaming stopped; the viewer and the person get only the state.
    core::Logf("stream state: {}: {}", state_, failure);
    on_state_(state_);
  }
  return o_.sleep(token, delay);
}

void loop::healthy() {
  health_.failures = 0;
  if (state_ != kStreaming) {
    state_ = kStreaming;
    core::Logf("stream state: {}", state_);
    on_state_(state_);
  }
}

core::Status loop::fallBackToPrimary(const std::stop_token& token, const core::Error& cause) {
  core::Result<std::vector<capture::Monitor>> listed = o_.monitors();
  if (listed) {
    auto primary = std::ranges::find_if(*listed, &capture::Monitor::Primary);
    // Success returns without a delay, so it requires a different monitor. If the primary itself
    // is gone, reopening it at once would spin, and the backoff below applies instead.
    if (primary != listed->end() && primary->Index != monitor_) {
      monitor_ = primary->Index;
      if (o_.onMonitors) o_.onMonitors(*listed);
      return {};
    }
  }
  return fail(token, cause);
}

void loop::closeCapturer() {
  if (!capturer_) return;
  (void)capturer_->Close();
  capturer_.reset();
}

void loop::closeEncoder() {
  if (!encoder_) return;
  if (core::Status closed = encoder_->Close(); !closed) core::Logf("stream: {}", closed.error());
  // The stored size may go stale here, because it is compared only while an encoder exists.
  encoder_.reset();
}

}  // namespace

core::Status Run(std::stop_token token, OpenFunc open, NewEncoderFunc new_encoder, SinkFunc sink,
                 StateFunc on_state, const std::vector<Option>& setters) {
  options o;
  o.monitors = [] { return capture::Monitors(); };
  o.sleep = sleepCtx;
  o.now = [] { return core::Clock::now(); };
  // Setters run over the defaults in order, so a later one wins.
  for (const Option& set : setters)
    set(o);

  // Copied out before the options are moved into the loop.
  const protocol::Quality quality = o.quality;
  loop l(std::move(o), std::move(open), std::move(new_encoder), std::move(sink),
         std::move(on_state));
  l.setQuality(quality);
  return l.run(std::move(token));
}

}  // namespace ovrix::stream
