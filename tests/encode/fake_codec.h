// Test only: a scripted codec for the encoder machinery, a record of what the
// codecs of a test did, and the candidate that makes them.
//
// A fake makes H.264-shaped output: the first picture and every forced one is
// an IDR slice after an SPS (with the scripted profile byte) and a PPS; the
// others are non-IDR slices. The last byte of each slice is the number of the
// encode call that made it, so a test can tell the pictures apart.
#ifndef OVRIX_TESTS_ENCODE_FAKE_CODEC_H_
#define OVRIX_TESTS_ENCODE_FAKE_CODEC_H_

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/cancel.h"
#include "core/encoding.h"
#include "core/error.h"
#include "core/signal.h"
#include "encode/assembler.h"
#include "encode/codec.h"
#include "encode/pick.h"

namespace ovrix::encode {

// How long a hanging fake call waits for release at most, so that a broken
// test ends instead of hanging.
inline constexpr std::chrono::seconds kHangBound{30};

struct fakeScript {
  std::uint8_t profileIdc = 66;
  int holds = 0;                  // each picture's output comes this many encode calls later
  bool ignoresKeyframes = false;  // accepts a keyframe request, makes a non-IDR picture
  std::optional<core::Error> makeFailure;
  std::optional<core::Error> keyframeFailure;
  std::optional<core::Error> encodeFailure;
  bool makeHangs = false;  // make waits for release
  int encodeHangsAt = 0;   // the encode call with this number (from 1) waits for release
  std::chrono::milliseconds makeTakes{0};  // make sleeps this long
};

// What the fakes of a test did, in order; safe from any thread.
class fakeRecord {
 public:
  void add(std::string event) {
    std::lock_guard lock(mu_);
    events_.push_back(std::move(event));
    threads_.insert(std::this_thread::get_id());
  }
  void keepPicture(std::span<const std::uint8_t> picture) {
    std::lock_guard lock(mu_);
    picture_.assign(picture.begin(), picture.end());
  }
  [[nodiscard]] std::vector<std::string> events() const {
    std::lock_guard lock(mu_);
    return events_;
  }
  [[nodiscard]] int count(const std::string& event) const {
    std::lock_guard lock(mu_);
    return static_cast<int>(std::count(events_.begin(), events_.end(), event));
  }
  // The threads that made, used or destroyed a codec.
  [[nodiscard]] std::set<std::thread::id> threads() const {
    std::lock_guard lock(mu_);
    return threads_;
  }
  // The picture of the latest encode call.
  [[nodiscard]] core::Bytes picture() const {
    std::lock_guard lock(mu_);
    return picture_;
  }

  core::Signal release;    // lets hanging calls go on
  core::Signal destroyed;  // a codec was destroyed

 private:
  mutable std::mutex mu_;
  std::vector<std::string> events_;
  std::set<std::thread::id> threads_;
  core::Bytes picture_;
};

class fakeCodec final : public codec {
 public:
  fakeCodec(fakeScript script, std::shared_ptr<fakeRecord> record)
      : script_(std::move(script)), record_(std::move(record)) {}
  ~fakeCodec() override {
    record_->add("destroy");
    record_->destroyed.Set();
  }

  core::Status setBitrate(int kbps) override {
    record_->add("bitrate " + std::to_string(kbps));
    return {};
  }

  core::Status forceKeyframe() override {
    record_->add("keyframe");
    if (script_.keyframeFailure) return core::Fail(*script_.keyframeFailure);
    if (!script_.ignoresKeyframes) forced_ = true;
    return {};
  }

  core::Status encode(std::span<const std::uint8_t> picture, core::Clock::duration,
                      std::vector<core::Bytes>& ready) override {
    ++calls_;
    record_->add("encode");
    if (calls_ == script_.encodeHangsAt) (void)record_->release.WaitFor(kHangBound);
    if (script_.encodeFailure) return core::Fail(*script_.encodeFailure);
    record_->keepPicture(picture);

    const auto n = static_cast<std::uint8_t>(calls_);
    core::Bytes sample;
    if (calls_ == 1 || forced_) {
      const core::Bytes sps = {0, 0, 0, 1, 0x67, script_.profileIdc, 0xC0, 0x1E, 0xDA};
      const core::Bytes pps = {0, 0, 0, 1, 0x68, 0xCE, 0x3C, 0x80};
      const core::Bytes idr = {0, 0, 0, 1, 0x65, 0x88, 0x84, n};
      for (const core::Bytes* part : {&sps, &pps, &idr})
        sample.insert(sample.end(), part->begin(), part->end());
    } else {
      sample = {0, 0, 0, 1, 0x41, 0x9A, n};
    }
    forced_ = false;
    held_.push_back(std::move(sample));
    while (held_.size() > static_cast<std::size_t>(script_.holds)) {
      core::Result<core::Bytes> unit = assembler_.accessUnit(held_.front());
      held_.pop_front();
      if (!unit) return core::Fail(unit.error());
      ready.push_back(std::move(*unit));
    }
    return {};
  }

  std::optional<std::uint8_t> profile() const override { return assembler_.profile(); }

 private:
  const fakeScript script_;
  const std::shared_ptr<fakeRecord> record_;
  assembler assembler_;
  std::deque<core::Bytes> held_;
  int calls_ = 0;
  bool forced_ = false;
};

// A candidate for step whose make follows script and records into record.
inline candidate fakeCandidate(std::string step, fakeScript script,
                               std::shared_ptr<fakeRecord> record,
                               ChromaLayout layout = ChromaLayout::kInterleaved) {
  return candidate{
      .step = step,
      .name = step + " (fake)",
      .make = [step, script,
               record](const encoderSettings&) -> core::Result<std::unique_ptr<codec>> {
        record->add("make " + step);
        if (script.makeHangs) (void)record->release.WaitFor(kHangBound);
        if (script.makeTakes.count() > 0) std::this_thread::sleep_for(script.makeTakes);
        if (script.makeFailure) return core::Fail(*script.makeFailure);
        return std::make_unique<fakeCodec>(script, record);
      },
      .layout = layout,
  };
}

}  // namespace ovrix::encode

#endif  // OVRIX_TESTS_ENCODE_FAKE_CODEC_H_
