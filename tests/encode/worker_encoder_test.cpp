#include "encode/worker_encoder.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <set>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "encode/convert.h"
#include "encode/nal.h"
#include "fake_codec.h"
#include "test_util.h"

namespace ovrix::encode {
namespace {

using std::chrono::milliseconds;

// Limits no test here reaches unless it means to.
constexpr encoderLimits kRoomy{.call = std::chrono::seconds(10),
                               .close = std::chrono::seconds(10),
                               .step = std::chrono::seconds(10)};

// A BGRA picture with distinct bytes, rows of stride bytes.
core::Bytes pattern(int height, int stride) {
  // i * 7 alone repeats every 256 bytes, which is just one row of 64 pixels, so all rows would
  // look the same. Adding i / 13 sets them apart, and a wrong row or stride shows in the output.
  core::Bytes bgra(static_cast<std::size_t>(height) * static_cast<std::size_t>(stride));
  for (std::size_t i = 0; i < bgra.size(); ++i)
    bgra[i] = static_cast<std::uint8_t>(i * 7 + i / 13);
  return bgra;
}

// The sizes are not checked against bgra here, which lets tests build the frames that Encode has
// to refuse.
capture::Frame frameOf(std::span<const std::uint8_t> bgra, int w, int h, int stride) {
  return capture::Frame{.BGRA = bgra, .W = w, .H = h, .Stride = stride, .Changed = true};
}

class WorkerEncoderTest : public ::testing::Test {
 protected:
  // Each call uses the same record_ and hung_, so events pile up when a test opens several
  // encoders. w and h may be odd, since openEncoder rounds them down.
  core::Result<std::unique_ptr<Encoder>> open(fakeScript script, encoderLimits limits = kRoomy,
                                              int w = 64, int h = 48,
                                              ChromaLayout layout = ChromaLayout::kInterleaved) {
    return openEncoder({.width = w, .height = h, .fps = 30, .kbps = 2500},
                       pickFrom({fakeCandidate("fake", script, record_, layout)}), limits, hung_);
  }

  std::shared_ptr<fakeRecord> record_ = std::make_shared<fakeRecord>();
  std::shared_ptr<hungSet> hung_ = std::make_shared<hungSet>();
  // Must stay declared before frame_, which is built from it: members are initialized in the order
  // of their declaration.
  core::Bytes bgra_ = pattern(48, 64 * 4);
  capture::Frame frame_ = frameOf(bgra_, 64, 48, 64 * 4);
};

TEST_F(WorkerEncoderTest, BadSettingsFailBeforeAnySetup) {
  struct Case {
    encoderSettings settings;
    const char* want;
  };
  // The messages show sizes already rounded down to even numbers. Width 1 becomes 0 and 641x1
  // becomes 640x0, so it is the rounded size that must not be zero.
  const Case cases[] = {
      {{.width = 1, .height = 720, .fps = 30, .kbps = 2500},
       "encode: bad encoder settings 0x720 30 fps 2500 kbps"},
      {{.width = 641, .height = 1, .fps = 30, .kbps = 2500},
       "encode: bad encoder settings 640x0 30 fps 2500 kbps"},
      {{.width = 640, .height = 480, .fps = 0, .kbps = 2500},
       "encode: bad encoder settings 640x480 0 fps 2500 kbps"},
      {{.width = 640, .height = 480, .fps = 30, .kbps = -1},
       "encode: bad encoder settings 640x480 30 fps -1 kbps"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    auto opened =
        openEncoder(c.settings, pickFrom({fakeCandidate("fake", {}, record_)}), kRoomy, hung_);
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().Message(), c.want);
  }
  EXPECT_TRUE(record_->events().empty());
}

// The probe's reason comes out behind the candidate's name in the error of the whole setup. A
// rejection is not a hang: hung_ stays without "fake", or the second case would report "hung
// earlier" instead of its own reason.
TEST_F(WorkerEncoderTest, RejectedCodecsMakeNoUsableEncoder) {
  struct Case {
    fakeScript script;
    const char* want;
  };
  const Case cases[] = {
      {{.holds = 1},
       "encode: no usable encoder: fake: no output for a test frame: it buffers frames"},
      {{.profileIdc = 100},
       "encode: no usable encoder: fake: produced profile_idc 100, not baseline"},
      {{.ignoresKeyframes = true},
       "encode: no usable encoder: fake: ignores a request for a keyframe"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    auto opened = open(c.script);
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().Message(), c.want);
    EXPECT_TRUE(core::Is(opened.error(), ErrNoUsableEncoder));
  }
}

TEST_F(WorkerEncoderTest, FrameChecksFailBeforeTheWorker) {
  // An encoder for 1366x768 pictures.
  auto opened = open({}, kRoomy, 1366, 768);
  ASSERT_TRUE(opened);
  Encoder& encoder = **opened;
  const int stride = 1366 * 4;
  // 769 rows of 5468 bytes, more than any case needs. A refusal therefore comes from the size, the
  // stride or the shortened span of that case, not from a buffer that is too small by accident.
  const core::Bytes full = pattern(769, 1367 * 4);
  struct Case {
    const char* name;
    capture::Frame frame;
    std::string want;  // empty: accepted
  };
  // A row of 1366 pixels takes 5464 bytes, so a stride of 5460 would make rows overlap. The last
  // case has 767 full rows and 5463 bytes, one byte less than the last row needs.
  const Case cases[] = {
      {"exact size", frameOf(full, 1366, 768, stride), ""},
      {"odd size rounds down", frameOf(full, 1367, 769, 1367 * 4), ""},
      {"other size", frameOf(full, 1280, 720, 1280 * 4),
       "encode: 1280x720 frame for a 1366x768 encoder"},
      {"stride one pixel short", frameOf(full, 1366, 768, stride - 4),
       fmt::format("encode: {} bytes with stride 5460 is too small for 1366x768", full.size())},
      {"negative stride", frameOf(full, 1366, 768, -stride),
       fmt::format("encode: {} bytes with stride -5464 is too small for 1366x768", full.size())},
      {"last row one byte short",
       frameOf(std::span(full).first(767u * 5464u + 5463u), 1366, 768, stride),
       fmt::format("encode: {} bytes with stride 5464 is too small for 1366x768",
                   767u * 5464u + 5463u)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The probe has already encoded, so the checks compare with the count before the call: one
    // more if the frame was accepted, the same if it was refused.
    const int before = record_->count("encode");
    core::Result<core::Bytes> out = encoder.Encode(c.frame);
    if (c.want.empty()) {
      EXPECT_TRUE(out) << out.error().Message();
      EXPECT_EQ(record_->count("encode"), before + 1);
    } else {
      ASSERT_FALSE(out);
      EXPECT_EQ(out.error().Message(), c.want);
      EXPECT_EQ(record_->count("encode"), before);
    }
  }
  EXPECT_TRUE(encoder.Close());
}

TEST_F(WorkerEncoderTest, PictureReachesTheCodecInItsLayout) {
  // A 7x5 picture with padded rows, to a 6x4 encoder.
  const int stride = 7 * 4 + 8;
  const core::Bytes bgra = pattern(5, stride);
  for (const ChromaLayout layout : {ChromaLayout::kInterleaved, ChromaLayout::kPlanar}) {
    auto opened = open({}, kRoomy, 7, 5, layout);
    ASSERT_TRUE(opened);
    ASSERT_TRUE((*opened)->Encode(frameOf(bgra, 7, 5, stride)));
    // The expected bytes come from the converters themselves, called with the rounded size and the
    // true stride. This checks the choice of layout, the cropping and the handover, not the colour
    // arithmetic.
    core::Bytes want(NV12Size(6, 4));
    if (layout == ChromaLayout::kPlanar) {
      BGRAToI420(want, bgra, 6, 4, stride);
    } else {
      BGRAToNV12(want, bgra, 6, 4, stride);
    }
    EXPECT_EQ(Spaced(record_->picture()), Spaced(want));
    EXPECT_TRUE((*opened)->Close());
  }
}

// A frame that says it repeats the picture before is not converted again,
// unless the encoder has not converted any yet.
TEST_F(WorkerEncoderTest, OnlyChangedPicturesAreConvertedAgain) {
  auto opened = open({});
  ASSERT_TRUE(opened);
  const auto converted = [](std::span<const std::uint8_t> bgra) {
    core::Bytes nv12(NV12Size(64, 48));
    BGRAToNV12(nv12, bgra, 64, 48, 64 * 4);
    return nv12;
  };
  core::Bytes other = bgra_;
  std::reverse(other.begin(), other.end());
  struct step {
    const core::Bytes* bgra;
    bool changed;
    const core::Bytes* seen;
  };
  const std::vector<step> steps = {
      {&bgra_, false, &bgra_},  // the first picture, whatever it says
      {&other, false, &bgra_},  // said to be the same: the last conversion
      {&other, true, &other},
  };
  for (std::size_t i = 0; i < steps.size(); ++i) {
    capture::Frame frame = frameOf(*steps[i].bgra, 64, 48, 64 * 4);
    frame.Changed = steps[i].changed;
    ASSERT_TRUE((*opened)->Encode(frame)) << "step " << i;
    EXPECT_EQ(Spaced(record_->picture()), Spaced(converted(*steps[i].seen))) << "step " << i;
  }
  EXPECT_TRUE((*opened)->Close());
}

TEST_F(WorkerEncoderTest, KeyframesComeFirstAndOnRequest) {
  auto opened = open({});
  ASSERT_TRUE(opened);
  Encoder& encoder = **opened;
  EXPECT_EQ(encoder.Name(), "fake (fake)");
  // A failed encode is reported and then counts as an empty picture, since ASSERT_TRUE can't be
  // used in a lambda that returns a value.
  const auto encodeOne = [&] {
    core::Result<core::Bytes> out = encoder.Encode(frame_);
    EXPECT_TRUE(out);
    return out.value_or(core::Bytes{});
  };

  const core::Bytes first = encodeOne();
  EXPECT_TRUE(isKeyframe(first));
  // A decoder needs the SPS and PPS before the picture that refers to them, so their order is
  // checked and not just their presence.
  core::Result<NALUnits> units = splitNALs(first);
  ASSERT_TRUE(units);
  ASSERT_EQ(units->size(), 3u);
  EXPECT_EQ(nalType((*units)[0]), kNALSPS);
  EXPECT_EQ(nalType((*units)[1]), kNALPPS);
  EXPECT_FALSE(isKeyframe(encodeOne()));

  // Two requests before one picture count as one: the list below has a single "keyframe" before
  // that encode, and the picture after it is a plain one again.
  encoder.RequestKeyframe();
  encoder.RequestKeyframe();
  EXPECT_TRUE(isKeyframe(encodeOne()));
  EXPECT_FALSE(isKeyframe(encodeOne()));

  // A bitrate of 0 never reaches the codec, so the list has no event for it. The 800 is passed on
  // once, just before the next picture, and not repeated for the one after.
  encoder.SetBitrate(0);
  (void)encodeOne();
  encoder.SetBitrate(800);
  (void)encodeOne();
  (void)encodeOne();
  // "destroy" is the last event expected, so the list can be compared only after Close has ended
  // the worker.
  EXPECT_TRUE(encoder.Close());
  // The probe's two pictures and keyframe request, then the pictures above.
  EXPECT_EQ(
      record_->events(),
      (std::vector<std::string>{"make fake", "encode", "keyframe", "encode",           //
                                "keyframe", "encode", "encode", "keyframe", "encode",  //
                                "encode", "encode", "bitrate 800", "encode", "encode", "destroy"}));
}

TEST_F(WorkerEncoderTest, EncodeFailureLeavesTheEncoderUsable) {
  // The codec fails every call after the probe; the failure is the caller's.
  auto record = std::make_shared<fakeRecord>();
  const core::Error broken = core::Error::New("codec: broken");
  auto opened = openEncoder(
      {.width = 64, .height = 48, .fps = 30, .kbps = 2500},
      [&](const setupHooks& hooks, const encoderSettings&) -> core::Result<chosen> {
        if (!hooks.begin("fake")) return core::Fail(ErrSetupAbandoned);
        return chosen{std::make_unique<fakeCodec>(fakeScript{.encodeFailure = broken}, record),
                      "failing"};
      },
      kRoomy, hung_);
  ASSERT_TRUE(opened);
  for (int i = 0; i < 2; ++i) {
    core::Result<core::Bytes> out = (*opened)->Encode(frame_);
    ASSERT_FALSE(out);
    // The codec's error arrives unwrapped, and the second round gets it again and not
    // ErrEncoderClosed, so one failure does not close the encoder.
    EXPECT_EQ(out.error(), broken);
  }
  EXPECT_EQ(record->count("encode"), 2);
  EXPECT_TRUE((*opened)->Close());
}

TEST_F(WorkerEncoderTest, StuckCallKillsTheEncoder) {
  // The probe makes calls 1 and 2; the first real picture never comes back.
  auto opened =
      open({.encodeHangsAt = 3},
           {.call = milliseconds(50), .close = milliseconds(50), .step = std::chrono::seconds(10)});
  ASSERT_TRUE(opened);
  Encoder& encoder = **opened;

  // Encode gives up after the 50 ms call limit, while the worker is still inside the codec.
  core::Result<core::Bytes> out = encoder.Encode(frame_);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().Message(), "encode: encoder stuck");

  // Dead: even a picture of the wrong size now gets ErrEncoderClosed.
  for (const capture::Frame& frame : {frame_, frameOf(bgra_, 32, 48, 64 * 4)}) {
    out = encoder.Encode(frame);
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error(), ErrEncoderClosed);
  }
  // Two encodes of the probe and the stuck one. The two frames after it were refused before they
  // reached the worker.
  EXPECT_EQ(record_->count("encode"), 3);

  // The worker can't answer, so the first Close waits out its own 50 ms and reports that. The
  // encoder counts as closed all the same, and the second Close has nothing left to do.
  core::Status closed = encoder.Close();
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().Message(), "encode: encoder did not shut down");
  EXPECT_TRUE(encoder.Close());

  // Once its call returns, the worker ends by itself and destroys the codec.
  record_->release.Set();
  // Close has already given up on this thread, so the test has to wait for the signal before it
  // counts.
  ASSERT_TRUE(record_->destroyed.WaitFor(kHangBound));
  EXPECT_EQ(record_->count("destroy"), 1);
}

TEST_F(WorkerEncoderTest, WorkerThreadAloneOwnsTheCodec) {
  auto opened = open({});
  ASSERT_TRUE(opened);
  ASSERT_TRUE((*opened)->Encode(frame_));
  EXPECT_TRUE((*opened)->Close());
  EXPECT_TRUE((*opened)->Close());  // a second Close does nothing
  core::Result<core::Bytes> out = (*opened)->Encode(frame_);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error(), ErrEncoderClosed);

  // Made, used and destroyed by one thread, which is not this one.
  EXPECT_EQ(record_->count("destroy"), 1);
  const std::set<std::thread::id> threads = record_->threads();
  // Asserted before begin() is dereferenced below, which an empty set would not allow.
  ASSERT_EQ(threads.size(), 1u);
  EXPECT_NE(*threads.begin(), std::this_thread::get_id());
}

TEST_F(WorkerEncoderTest, DestroyingWithoutCloseEndsTheWorker) {
  auto opened = open({});
  ASSERT_TRUE(opened);
  ASSERT_TRUE((*opened)->Encode(frame_));
  // Resets the unique_ptr inside the Result, which runs the encoder's destructor. The count is
  // read right after it, so the destructor has to wait until the worker has destroyed the codec.
  opened->reset();
  EXPECT_EQ(record_->count("destroy"), 1);
}

TEST_F(WorkerEncoderTest, HungSetupStepIsSkippedAndTheNextCandidateUsed) {
  auto stuckRecord = std::make_shared<fakeRecord>();
  // Only the step limit is short. The make of "stuck" uses up its 200 ms, and a fresh worker skips
  // it and goes on to "good". The candidates have separate records, so the abandoned worker adds
  // nothing to record_.
  auto opened = openEncoder({.width = 64, .height = 48, .fps = 30, .kbps = 2500},
                            pickFrom({fakeCandidate("stuck", {.makeHangs = true}, stuckRecord),
                                      fakeCandidate("good", {}, record_)}),
                            {.call = std::chrono::seconds(10),
                             .close = std::chrono::seconds(10),
                             .step = milliseconds(200)},
                            hung_);
  ASSERT_TRUE(opened);
  EXPECT_EQ((*opened)->Name(), "good (fake)");
  EXPECT_TRUE(hung_->has("stuck"));
  ASSERT_TRUE((*opened)->Encode(frame_));
  EXPECT_TRUE((*opened)->Close());

  // A later encoder sharing the set does not try the stuck candidate again.
  auto again = openEncoder({.width = 64, .height = 48, .fps = 30, .kbps = 2500},
                           pickFrom({fakeCandidate("stuck", {.makeHangs = true}, stuckRecord)}),
                           kRoomy, hung_);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Message(), "encode: no usable encoder: stuck: hung earlier");
  // Still 1 after two setups: the second one found the name in hung_ and never called make.
  EXPECT_EQ(stuckRecord->count("make stuck"), 1);

  // The abandoned worker finishes its setup once make returns, then tears down.
  stuckRecord->release.Set();
  // Waiting for the destroy keeps the abandoned worker from using its codec after the test has
  // ended.
  ASSERT_TRUE(stuckRecord->destroyed.WaitFor(kHangBound));
}

}  // namespace
}  // namespace ovrix::encode
