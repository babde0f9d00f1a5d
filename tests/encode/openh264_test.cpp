/*
 * Runs the real OpenH264 encoder on a synthetic desktop and judges the stream by its NAL unit
 * types and by decoding it again. The fixture opens an encoder for each test, and its next()
 * changes the desktop and encodes it, so the picture and the encoder's state advance together and
 * the order of calls matters. The last two tests work without the fixture and check which settings
 * and inputs are refused.
 */
#include "encode/openh264.h"

#include <gtest/gtest.h>
#include <wels/codec_api.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

#include "desktop_picture.h"
#include "encode/convert.h"
#include "encode/encoder.h"
#include "encode/nal.h"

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
  ISVCDecoder* raw = nullptr;
  ASSERT_EQ(WelsCreateDecoder(&raw), 0);
  // The decoder has to be uninitialized before it is destroyed. As a deleter, this also runs when
  // an assertion leaves the test early.
  const auto destroy = [](ISVCDecoder* d) {
    d->Uninitialize();
    WelsDestroyDecoder(d);
  };
  std::unique_ptr<ISVCDecoder, decltype(destroy)> decoder(raw, destroy);
  SDecodingParam params{};
  params.sVideoProperty.eVideoBsType = VIDEO_BITSTREAM_AVC;
  ASSERT_EQ(decoder->Initialize(&params), 0);

  // Declared outside the loop because the last picture is compared after it. The planes belong to
  // the decoder, which must stay alive until then.
  SBufferInfo info{};
  for (int i = 0; i < 5; ++i) {
    const core::Bytes unit = next();
    unsigned char* planes[3] = {};
    info = SBufferInfo{};
    ASSERT_EQ(
        decoder->DecodeFrameNoDelay(unit.data(), static_cast<int>(unit.size()), planes, &info), 0);
    // A status of 1 means that a picture is ready. Asking for it after every unit shows that
    // neither side delays a frame.
    ASSERT_EQ(info.iBufferStatus, 1);
    // planes ends with this iteration, so its pointers are saved in info for the comparison below.
    std::copy(std::begin(planes), std::end(planes), info.pDst);
  }
  ASSERT_EQ(info.UsrData.sSystemBuffer.iWidth, kW);
  ASSERT_EQ(info.UsrData.sSystemBuffer.iHeight, kH);

  // The mean difference from the picture given, per plane: Y, Cb, Cr.
  core::Bytes want(I420Size(kW, kH));
  // The expected picture goes through BGRAToI420 too, so the difference measured is mostly coding
  // loss and not the change of colour format.
  BGRAToI420(want, desktop_.bgra(), kW, kH, kW * 4);
  // The decoder reports two strides, one for luma and one shared by both chroma planes, hence
  // index 1 twice.
  const int strides[3] = {info.UsrData.sSystemBuffer.iStride[0],
                          info.UsrData.sSystemBuffer.iStride[1],
                          info.UsrData.sSystemBuffer.iStride[1]};
  const int widths[3] = {kW, kW / 2, kW / 2};
  const int heights[3] = {kH, kH / 2, kH / 2};
  std::size_t offset = 0;
  for (int p = 0; p < 3; ++p) {
    SCOPED_TRACE(p);
    long long diff = 0;
    for (int y = 0; y < heights[p]; ++y) {
      for (int x = 0; x < widths[p]; ++x) {
        // Decoded rows are a stride apart and may be padded, while the expected planes are packed:
        // Y starts at 0, Cb at 76800 and Cr at 96000.
        const int got = info.pDst[p][y * strides[p] + x];
        const int expected = want[offset + static_cast<std::size_t>(y * widths[p] + x)];
        diff += std::abs(got - expected);
      }
    }
    offset += static_cast<std::size_t>(widths[p] * heights[p]);
    // Lossy coding never gives the exact values back, so the mean error has to stay below 3 of 255
    // levels. Each plane is judged alone, so that wrong chroma can't hide behind good luma.
    EXPECT_LT(static_cast<double>(diff) / (widths[p] * heights[p]), 3.0);
  }
}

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
