// The streaming loop: one monitor's picture turned into H.264 samples.
//
// Run opens a capturer, takes pictures from it, lets through changed pictures
// at the quality's rate and an unchanged one once a second, keeps one encoder
// sized to the picture, adapts the bit rate to the loss the viewer reports,
// obeys keyframe and quality requests, reports its health as a State text and
// backs off after failures. Everything it calls runs on the caller's thread;
// its queues are read only without waiting, between pictures.
#ifndef OVRIX_STREAM_STREAM_H_
#define OVRIX_STREAM_STREAM_H_

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <utility>
#include <variant>
#include <vector>

#include "capture/capture.h"
#include "core/cancel.h"
#include "core/error.h"
#include "core/queue.h"
#include "encode/encoder.h"
#include "protocol/protocol.h"

namespace ovrix::stream {

// Opening or reading the capturer failed for a reason other than the desktop
// or the monitor going away. Wraps the cause as well.
inline const core::Error& errCaptureFailed = core::Sentinel("capture failed");

// The stream states reported through onState.
inline constexpr const char* kStreaming = "streaming";
inline constexpr const char* kLocked = "locked";
inline constexpr const char* kNoDesktop = "no-desktop";
inline constexpr const char* kCaptureFailed = "capture-failed";
inline constexpr const char* kEncoderFailed = "encoder-failed";

// The sample duration of the first picture of a run: one picture at 30 a second.
inline constexpr std::chrono::nanoseconds kFirstDuration{33'333'333};

// The state a failure puts the stream in.
[[nodiscard]] protocol::State stateFor(const core::Error& failure);

// Consecutive failures and the back-off after each: 1, 2, 4, 8, 16 s, then 30 s.
struct Health {
  int failures = 0;

  // Counts the failure; returns how long to wait and the state it means.
  [[nodiscard]] std::pair<core::Clock::duration, protocol::State> Fail(const core::Error& failure);
};

// Pacing: a changed picture every interval, an unchanged one once a second.
//
// A changed picture may come up to a quarter of the interval early; it is
// then counted at the time it was due, so the slack never raises the rate.
// Capturers space their grabs one interval apart from the start of each
// grab, but the loop sees a picture only after the grab, whose length
// varies: without the slack a picture that arrives a millisecond early would
// be refused and the next one let through a whole interval late, halving the
// rate.
struct Pacer {
  core::Clock::duration interval{};  // 0 or less: 33 ms
  // When the last picture let through was due (its arrival, unless it came
  // early); unset before the first.
  std::optional<core::Clock::time_point> last;

  // Whether to let a picture through now; moves last on when it does.
  [[nodiscard]] bool Ready(bool changed, core::Clock::time_point now);
};

// Waits out d unless token is cancelled first (core::ErrCancelled).
[[nodiscard]] core::Status sleepCtx(std::stop_token token, core::Clock::duration d);

using OpenFunc = std::function<core::Result<std::unique_ptr<capture::Capturer>>(int monitor)>;
using NewEncoderFunc =
    std::function<core::Result<std::unique_ptr<encode::Encoder>>(int width, int height)>;
using SinkFunc = std::function<core::Status(std::span<const std::uint8_t> access_unit,
                                            std::chrono::nanoseconds)>;
using StateFunc = std::function<void(const protocol::State&)>;
using MonitorsFunc = std::function<core::Result<std::vector<capture::Monitor>>()>;
using SleepFunc = std::function<core::Status(std::stop_token, core::Clock::duration)>;
using NowFunc = std::function<core::Clock::time_point()>;

// The settings of one Run. The queues belong to the caller and must outlive
// the Run; a closed queue is dropped and no longer read.
struct options {
  int monitor = 0;
  MonitorsFunc monitors;  // default: capture::Monitors
  std::function<void(const std::vector<capture::Monitor>&)> onMonitors;
  core::Queue<double>* loss = nullptr;
  core::Queue<std::monostate>* keyframe = nullptr;
  protocol::Quality quality;
  core::Queue<protocol::Quality>* qualityCh = nullptr;
  SleepFunc sleep;  // default: sleepCtx
  NowFunc now;      // default: the steady clock
};

using Option = std::function<void(options&)>;

[[nodiscard]] Option WithMonitor(int index);
// A missing listing keeps the default; on_monitors is always taken. It is told
// the fresh list after the loop switched to the primary monitor.
[[nodiscard]] Option WithMonitorList(
    MonitorsFunc list, std::function<void(const std::vector<capture::Monitor>&)> on_monitors);
[[nodiscard]] Option WithLoss(core::Queue<double>& loss);
[[nodiscard]] Option WithKeyframe(core::Queue<std::monostate>& keyframe);
[[nodiscard]] Option WithQuality(protocol::Quality quality);
[[nodiscard]] Option WithQualityChanges(core::Queue<protocol::Quality>& changes);
[[nodiscard]] Option WithSleep(SleepFunc sleep);
[[nodiscard]] Option WithClock(NowFunc now);

// Streams until token is cancelled (returns core::ErrCancelled) or the sink
// fails (returns its error). Closes the capturer and then the encoder on
// every way out.
[[nodiscard]] core::Status Run(std::stop_token token, OpenFunc open, NewEncoderFunc new_encoder,
                               SinkFunc sink, StateFunc on_state,
                               const std::vector<Option>& setters = {});

}  // namespace ovrix::stream

#endif  // OVRIX_STREAM_STREAM_H_
