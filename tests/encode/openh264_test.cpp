#include "encode/openh264.h"

#include <gtest/gtest.h>
#include <wels/codec_api.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "desktop_picture.h"
#include "encode/convert.h"
#include "encode/encoder.h"
#include "encode/nal.h"
#include "encode/repeat.h"
#include "openh264_decoder.h"

namespace ovrix::encode {
namespace {

// Both sides are even, so the chroma planes are exactly half as wide and half as high. An I420
// picture takes 320 * 240 * 3 / 2 = 115200 bytes.
constexpr int kW = 320;
constexpr int kH = 240;

std::vector<std::uint8_t> typesOf(const core::Bytes& unit) {
  std::vector<std::uint8_t> types;
  core::Result<NALUnits> nals = splitNALs(unit);
  // A fatal assertion can't be used in a function that returns a value. A failed split is
  // therefore recorded here, and the empty list then fails the caller's comparison as well.
  EXPECT_TRUE(nals) << nals.error().Message();
  if (!nals) return types;
  for (const NALUnit nal : *nals)
    types.push_back(nalType(nal));
  return types;
}

// Lists are compared as a whole, so they also demand one slice per picture and the parameter sets
// in front of each keyframe.
const std::vector<std::uint8_t> kKeyframeTypes = {kNALSPS, kNALPPS, kNALIDR};
const std::vector<std::uint8_t> kPictureTypes = {kNALSlice};

class OpenH264Test : public ::testing::Test {
 protected:
  void SetUp() override {
    core::Result<std::unique_ptr<Encoder>> opened = New(kW, kH);
    ASSERT_TRUE(opened) << opened.error().Message();
    encoder_ = std::move(*opened);
  }
  void TearDown() override {
    // TearDown runs even when SetUp failed, and then there is no encoder to close.
    if (encoder_) {
      EXPECT_TRUE(encoder_->Close());
    }
  }

  // Encodes the desktop after typing one more mark into it.
  core::Bytes next() {
    // Typing comes first, so every picture differs from the one before, and the desktop afterwards
    // still shows exactly what was encoded last.
    desktop_.type();
    core::Result<core::Bytes> out = encoder_->Encode(desktop_.frame());
    EXPECT_TRUE(out) << out.error().Message();
    // After a failure this returns empty data, which splits into no units, so the caller's check
    // fails without a crash.
    return out.value_or(core::Bytes{});
  }

  std::unique_ptr<Encoder> encoder_;
  desktopPicture desktop_{kW, kH};
};

TEST_F(OpenH264Test, FirstPictureIsAConstrainedBaselineKeyframe) {
  EXPECT_EQ(encoder_->Name(), "OpenH264 (software)");
  const core::Bytes first = next();
  EXPECT_EQ(typesOf(first), kKeyframeTypes);
  core::Result<NALUnits> nals = splitNALs(first);
  ASSERT_TRUE(nals);
  const NALUnit sps = (*nals)[0];
  // Byte 0 is the NAL header; the profile and the constraint flags are the two bytes after it.
  ASSERT_GT(sps.size(), 3u);
  EXPECT_EQ(sps[1], 66);       // profile_idc: baseline
  EXPECT_TRUE(sps[2] & 0x40);  // constraint_set1_flag: constrained baseline
  // 00 00 00 01 start codes throughout.
  EXPECT_EQ(first[0], 0);
  EXPECT_EQ(first[3], 1);

  for (int i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(typesOf(next()), kPictureTypes);
  }
}

TEST_F(OpenH264Test, RequestKeyframeMakesTheNextPictureAKeyframe) {
  (void)next();
  (void)next();
  encoder_->RequestKeyframe();
  EXPECT_EQ(typesOf(next()), kKeyframeTypes);
  // The request is used up by one picture: the next is an ordinary one again.
  EXPECT_EQ(typesOf(next()), kPictureTypes);
}

TEST_F(OpenH264Test, SetBitrateKeepsEncoding) {
  (void)next();
  // A new bitrate must take effect without restarting the stream, so no keyframe may appear among
  // the pictures that follow.
  encoder_->SetBitrate(300);
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(typesOf(next()), kPictureTypes);
}

// Decoding the stream with openh264's own decoder gives back the picture.
TEST_F(OpenH264Test, StreamDecodesToThePicture) {
  h264Decoder viewer;
  ASSERT_TRUE(viewer.ok());
  for (int i = 0; i < 5; ++i)
    ASSERT_TRUE(viewer.decode(next()));
  ASSERT_EQ(viewer.width(), kW);
  ASSERT_EQ(viewer.height(), kH);

  // The mean difference from the picture given, per plane: Y, Cb, Cr.
  core::Bytes want(I420Size(kW, kH));
  BGRAToI420(want, desktop_.bgra(), kW, kH, kW * 4);
  const core::Bytes got = viewer.picture();
  ASSERT_EQ(got.size(), want.size());
  const std::size_t luma = static_cast<std::size_t>(kW) * kH;
  const std::size_t planes[4] = {0, luma, luma + luma / 4, luma + luma / 2};
  for (int p = 0; p < 3; ++p) {
    SCOPED_TRACE(p);
    long long diff = 0;
    for (std::size_t i = planes[p]; i < planes[p + 1]; ++i)
      diff += std::abs(int{got[i]} - int{want[i]});
    EXPECT_LT(static_cast<double>(diff) / static_cast<double>(planes[p + 1] - planes[p]), 3.0);
  }
}

// A still screen after a change: the refreshes of the unchanged picture
// bring what the viewer decodes to the picture itself, so that no speck of
// what was there before stays; and once there, a refresh costs little. At
// 1920x1080 and the default rate, as the agent streams a screen. A small
// change is coded at the rate control's finest quantiser, which openh264's
// screen-content mode never codes again on its own; a large one coarser.
struct stillCase {
  const char* name;
  void (*change)(desktopPicture&);
};

// A 1920x1080 desktop streamed to a viewer, one picture at a time.
class OpenH264StillBase : public ::testing::Test {
 protected:
  static constexpr int kWidth = 1920;
  static constexpr int kHeight = 1080;

  void SetUp() override {
    core::Result<std::unique_ptr<Encoder>> opened = New(kWidth, kHeight);
    ASSERT_TRUE(opened) << opened.error().Message();
    encoder_ = std::move(*opened);
    ASSERT_TRUE(viewer_.ok());
  }
  void TearDown() override {
    if (encoder_) {
      EXPECT_TRUE(encoder_->Close());
    }
  }

  // Encodes the desktop as it is, said to have changed or not, and decodes it.
  void send(bool changed) {
    capture::Frame frame = desktop_.frame();
    frame.Changed = changed;
    core::Result<core::Bytes> unit = encoder_->Encode(frame);
    ASSERT_TRUE(unit) << unit.error().Message();
    bytes_ = unit->size();
    ASSERT_TRUE(viewer_.decode(*unit));
  }

  // How far the viewer's picture is from the desktop.
  lumaDistance distance() {
    core::Bytes want(I420Size(kWidth, kHeight));
    BGRAToI420(want, desktop_.bgra(), kWidth, kHeight, kWidth * 4);
    return lumaBetween(viewer_.picture(), want, kWidth, kHeight);
  }

  std::unique_ptr<Encoder> encoder_;
  desktopPicture desktop_{kWidth, kHeight};
  h264Decoder viewer_;
  std::size_t bytes_ = 0;  // of the last access unit
};

class OpenH264StillTest : public OpenH264StillBase,
                          public ::testing::WithParamInterface<stillCase> {};

TEST_P(OpenH264StillTest, RefreshesOfAStillPictureConvergeToIt) {
  send(true);
  send(true);
  GetParam().change(desktop_);
  send(true);
  const lumaDistance changed = distance();
  std::vector<lumaDistance> refreshed;
  for (int i = 0; i < 3; ++i) {
    send(false);
    refreshed.push_back(distance());
  }
  std::printf(
      "%s: after the change: largest %d, PSNR %.1f dB; after each refresh: largest %d %d %d, "
      "PSNR %.1f %.1f %.1f dB; the last refresh: %zu bytes\n",
      GetParam().name, changed.largest, changed.psnr, refreshed[0].largest, refreshed[1].largest,
      refreshed[2].largest, refreshed[0].psnr, refreshed[1].psnr, refreshed[2].psnr, bytes_);
  EXPECT_LE(refreshed.back().largest, 12);
  EXPECT_GE(refreshed.back().psnr, 50);
  EXPECT_LT(bytes_, 1000u);
}

// A keyframe the viewer asks for on a still screen is refined like a change.
TEST_F(OpenH264StillBase, AKeyframeOnAStillScreenIsRefinedToo) {
  send(true);
  for (int i = 0; i < 4; ++i)
    send(false);
  encoder_->RequestKeyframe();
  for (int i = 0; i < 4; ++i)
    send(false);
  const lumaDistance still = distance();
  EXPECT_LE(still.largest, 12);
  EXPECT_GE(still.psnr, 50);
}

// A screen still for longer than the repeats go on: the viewer keeps its
// picture, and a change after them is shown as well as after a short pause.
TEST_F(OpenH264StillBase, ALongStillnessKeepsThePictureAndTheStream) {
  send(true);
  send(false);
  send(false);
  const core::Bytes settled = viewer_.picture();
  int repeats = 0;
  for (int i = 0; i < repeater::kMaxRepeats + 3; ++i) {
    send(false);
    if (HasFatalFailure()) return;
    repeats += bytes_ < 24 ? 1 : 0;
    ASSERT_TRUE(viewer_.picture() == settled) << "refresh " << i;
  }
  EXPECT_GE(repeats, repeater::kMaxRepeats);
  for (int i = 0; i < 10; ++i)
    desktop_.type();
  send(true);
  send(false);
  send(false);
  const lumaDistance changed = distance();
  EXPECT_LE(changed.largest, 12);
  EXPECT_GE(changed.psnr, 50);
}

INSTANTIATE_TEST_SUITE_P(Changes, OpenH264StillTest,
                         ::testing::Values(stillCase{"typing",
                                                     [](desktopPicture& d) {
                                                       for (int i = 0; i < 40; ++i)
                                                         d.type();
                                                     }},
                                           stillCase{"scrolling",
                                                     [](desktopPicture& d) {
                                                       for (int i = 0; i < 8; ++i)
                                                         d.scroll();
                                                     }}),
                         [](const ::testing::TestParamInfo<stillCase>& param) {
                           return std::string(param.param.name);
                         });

TEST(OpenH264CodecTest, SettingsItRefuses) {
  const candidate openh264 = openh264Candidate();
  EXPECT_EQ(openh264.step, "OpenH264 (software)");
  auto nv12 = openh264.make(
      {.width = kW, .height = kH, .fps = 30, .kbps = 2500, .layout = ChromaLayout::kInterleaved});
  ASSERT_FALSE(nv12);
  EXPECT_EQ(nv12.error().Message(), "openh264: takes I420 pictures only");

  auto made = openh264.make(
      {.width = kW, .height = kH, .fps = 30, .kbps = 2500, .layout = ChromaLayout::kPlanar});
  ASSERT_TRUE(made) << made.error().Message();
  EXPECT_TRUE((*made)->setBitrate(800));
  EXPECT_FALSE((*made)->setBitrate(0));
  std::vector<core::Bytes> ready;
  // The codec is called directly with 10 bytes where 115200 are needed. It must refuse before
  // reading the picture and leave the output list empty.
  core::Status encoded = (*made)->encode(core::Bytes(10), kOutputWait, ready);
  ASSERT_FALSE(encoded);
  EXPECT_EQ(encoded.error().Message(), "openh264: 10 bytes for a 320x240 picture of 115200 bytes");
  EXPECT_TRUE(ready.empty());
}

TEST(OpenH264NewTest, BadSize) {
  // The width is rounded down to an even number, so 1 becomes 0 and is refused, while 720 stays.
  // The message also shows the frame rate and bitrate New uses when none are given.
  auto opened = New(1, 720);
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().Message(), "encode: bad encoder settings 0x720 30 fps 2500 kbps");
}

}  // namespace
}  // namespace ovrix::encode
