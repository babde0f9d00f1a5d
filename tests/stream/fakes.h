// Scripted capturer and encoder for driving the streaming loop, a manual
// clock that moves with each picture, and a journal of what the loop did.
#ifndef OVRIX_TESTS_STREAM_FAKES_H_
#define OVRIX_TESTS_STREAM_FAKES_H_

#include <fmt/format.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "capture/capture.h"
#include "core/cancel.h"
#include "encode/encoder.h"

namespace ovrix::stream::testing {

// Everything the loop did, in order, as short lines: "open 0", "frame",
// "encoder 64x32", "bitrate 312", "key", "encode", "sink 33333333",
// "state streaming", "sleep 1000", "close capturer", "close encoder".
struct Journal {
  std::vector<std::string> lines;
  void Add(std::string line) { lines.push_back(std::move(line)); }
  // Only the lines that start with prefix.
  [[nodiscard]] std::vector<std::string> Only(std::string_view prefix) const {
    std::vector<std::string> out;
    for (const std::string& l : lines)
      if (l.starts_with(prefix)) out.push_back(l);
    return out;
  }
};

// A picture, a failure, or something to do between pictures.
struct Pic {
  int W = 64;
  int H = 32;
  bool Changed = true;
};
using Step = std::variant<Pic, core::Error, std::function<void()>>;

// The world the loop runs in: the capturers it opens play one shared script;
// when the script runs out the run is cancelled.
struct World {
  std::stop_source stop;
  Journal journal;
  std::deque<Step> script;
  core::Clock::time_point now{};
  core::Clock::duration step = std::chrono::milliseconds(10);  // clock advance per picture
  std::vector<std::uint8_t> pixels;

  // Failures of open, by call; empty: open succeeds.
  std::deque<core::Error> open_failures;
  // Failures of new encoders and of Encode, by call.
  std::deque<core::Error> encoder_failures;
  std::deque<core::Error> encode_failures;
  // Encodes that produce no bytes, by call (true: empty output).
  std::deque<bool> empty_outputs;
  // What the encoder was told of each picture it was given: Changed.
  std::vector<bool> given_changed;
  std::vector<capture::Monitor> monitors;
  core::Status sink_result;

  [[nodiscard]] core::Result<capture::Frame> Next();
};

class FakeCapturer final : public capture::Capturer {
 public:
  explicit FakeCapturer(World& w) : w_(w) {}
  core::Status Close() override {
    if (!closed_) w_.journal.Add("close capturer");
    closed_ = true;
    return {};
  }
  core::Result<capture::Frame> Next(std::stop_token) override { return w_.Next(); }

 private:
  World& w_;
  bool closed_ = false;
};

class FakeEncoder final : public encode::Encoder {
 public:
  explicit FakeEncoder(World& w) : w_(w) {}
  core::Status Close() override {
    if (!closed_) w_.journal.Add("close encoder");
    closed_ = true;
    return {};
  }
  core::Result<core::Bytes> Encode(const capture::Frame& f) override {
    w_.journal.Add(fmt::format("encode {}x{}", f.W, f.H));
    w_.given_changed.push_back(f.Changed);
    if (!w_.encode_failures.empty()) {
      core::Error e = w_.encode_failures.front();
      w_.encode_failures.pop_front();
      return core::Fail(e);
    }
    bool empty = false;
    if (!w_.empty_outputs.empty()) {
      empty = w_.empty_outputs.front();
      w_.empty_outputs.pop_front();
    }
    if (empty) return core::Bytes{};
    return core::Bytes{0, 0, 0, 1, 0x65};
  }
  std::string Name() const override { return "fake"; }
  void RequestKeyframe() override { w_.journal.Add("key"); }
  void SetBitrate(int kbps) override { w_.journal.Add(fmt::format("bitrate {}", kbps)); }

 private:
  World& w_;
  bool closed_ = false;
};

inline core::Result<capture::Frame> World::Next() {
  while (!script.empty()) {
    Step s = std::move(script.front());
    script.pop_front();
    if (auto* fn = std::get_if<std::function<void()>>(&s)) {
      (*fn)();
      continue;
    }
    if (auto* err = std::get_if<core::Error>(&s)) return core::Fail(*err);
    const Pic p = std::get<Pic>(s);
    now += step;
    pixels.assign(static_cast<std::size_t>(p.W) * static_cast<std::size_t>(p.H) * 4, 0x80);
    return capture::Frame{
        .BGRA = pixels, .W = p.W, .H = p.H, .Stride = p.W * 4, .Changed = p.Changed};
  }
  stop.request_stop();
  return core::Fail(core::ErrCancelled);
}

}  // namespace ovrix::stream::testing

#endif  // OVRIX_TESTS_STREAM_FAKES_H_
