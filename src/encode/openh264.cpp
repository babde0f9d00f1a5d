#include "encode/openh264.h"

#include <wels/codec_api.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/cancel.h"
#include "core/log.h"
#include "encode/assembler.h"
#include "encode/convert.h"
#include "encode/repeat.h"

namespace ovrix::encode {
namespace {

// Destroys an openh264 encoder; Uninitialize does nothing before InitializeExt.
struct svcEncoderDeleter {
  void operator()(ISVCEncoder* encoder) const noexcept {
    encoder->Uninitialize();
    WelsDestroySVCEncoder(encoder);
  }
};
using svcEncoder = std::unique_ptr<ISVCEncoder, svcEncoderDeleter>;

// The largest rate in kbps whose bits per second fit openh264's int.
constexpr int kMaxKbps = INT_MAX / 1000;

// The first kRefines refreshes of a picture that stopped changing are
// refined: coded at quantiser 12 outside the rate control, which keeps screen
// content between 26 and 35. Without it a still picture keeps what lossy
// coding left of it for good, a few pixels off by 50 around text: openh264's
// screen-content mode codes a block whose input equals the input of the
// picture before as skipped (static) when that block was coded at 26 or
// below, whatever the viewer's picture holds there, and skips others whose
// difference is small in sum. So a refined picture has one luma sample of
// every 8x8 block raised by one level: no block is static, each goes through
// the ordinary mode decision, which codes what is missing, and the nudge
// itself quantises to nothing. One refine leaves a few specks that the
// skip-by-sum keeps; the second takes them. The refreshes after them, under
// the rate control again, leave the viewer's picture where it is.
constexpr int kRefineQp = 12;
constexpr int kRefines = 2;
constexpr int kRefineBlock = 8;

core::Error callError(std::string_view call, int rc) {
  return core::Errorf("openh264: {}: error {}", call, rc);
}

// openh264's own messages of error level go to the process log; it is silent
// otherwise.
void logTrace(void* /*context*/, int level, const char* text) {
  // Lower levels are more severe, so this keeps errors and drops warnings and details.
  if (level <= WELS_LOG_ERROR && text != nullptr) core::Logf("openh264: {}", text);
}

class openh264Codec final : public codec {
 public:
  // A configured codec for settings, or the failing call.
  static core::Result<std::unique_ptr<codec>> make(const encoderSettings& settings);

  // codec interface.
  core::Status setBitrate(int kbps) override {
    // Checked before the multiplication below, which would overflow int: 2147483 kbps gives
    // 2147483000 and fits, 2147484 does not.
    if (kbps <= 0 || kbps > kMaxKbps) {
      return core::Fail(core::Errorf("openh264: bit rate of {} kbps out of range", kbps));
    }
    SBitrateInfo rate{};
    rate.iLayer = SPATIAL_LAYER_ALL;
    rate.iBitrate = kbps * 1000;
    if (const int rc = encoder_->SetOption(ENCODER_OPTION_BITRATE, &rate); rc != cmResultSuccess) {
      return core::Fail(callError("SetOption(ENCODER_OPTION_BITRATE)", rc));
    }
    return {};
  }

  core::Status forceKeyframe() override {
    if (const int rc = encoder_->ForceIntraFrame(true); rc != cmResultSuccess) {
      return core::Fail(callError("ForceIntraFrame", rc));
    }
    keyframe_ = true;
    return {};
  }

  void nextUnchanged() override { unchanged_ = true; }

  core::Status encode(std::span<const std::uint8_t> picture, core::Clock::duration /*outputWait*/,
                      std::vector<core::Bytes>& ready) override;

  // Read from what the assembler has seen in the output, not from the profile requested in make.
  std::optional<std::uint8_t> profile() const override { return assembler_.profile(); }

  // Takes an initialised encoder; use make.
  openh264Codec(svcEncoder encoder, const encoderSettings& settings)
      : encoder_(std::move(encoder)), settings_(settings), start_(core::Clock::now()) {}

 private:
  // Milliseconds since the codec was made, rising by at least 1 each picture.
  long long nextTimeStamp() {
    const auto elapsed =
        std::chrono::duration_cast<std::chrono::milliseconds>(core::Clock::now() - start_);
    // Two pictures within the same millisecond still get different stamps: after 40, an elapsed
    // time of 40 gives 41. If the clock stands still the stamps run ahead of it until it catches
    // up.
    lastTimeStamp_ = std::max<long long>(elapsed.count(), lastTimeStamp_ + 1);
    return lastTimeStamp_;
  }

  // Codes the next picture at kRefineQp without the rate control, or with it.
  core::Status rateControl(bool on);

  svcEncoder encoder_;
  const encoderSettings settings_;
  assembler assembler_;
  repeater repeater_;
  const core::Clock::time_point start_;
  long long lastTimeStamp_ = -1;
  bool started_ = false;    // a picture was encoded
  bool keyframe_ = false;   // one was forced for the next picture
  bool unchanged_ = false;  // the next picture is the same as the last
  int unchangedRun_ = 0;    // pictures the same as the one before, in a row
};

core::Status openh264Codec::rateControl(bool on) {
  int mode = on ? RC_BITRATE_MODE : RC_OFF_MODE;
  if (const int rc = encoder_->SetOption(ENCODER_OPTION_RC_MODE, &mode); rc != cmResultSuccess) {
    return core::Fail(callError("SetOption(ENCODER_OPTION_RC_MODE)", rc));
  }
  return {};
}

core::Result<std::unique_ptr<codec>> openh264Codec::make(const encoderSettings& settings) {
  if (settings.layout != ChromaLayout::kPlanar) {
    return core::Fail(core::Errorf("openh264: takes I420 pictures only"));
  }
  if (settings.kbps <= 0 || settings.kbps > kMaxKbps) {
    return core::Fail(core::Errorf("openh264: bit rate of {} kbps out of range", settings.kbps));
  }

  ISVCEncoder* raw = nullptr;
  if (const int rc = WelsCreateSVCEncoder(&raw); rc != 0 || raw == nullptr) {
    return core::Fail(callError("WelsCreateSVCEncoder", rc));
  }
  svcEncoder encoder(raw);

  int traceLevel = WELS_LOG_ERROR;
  WelsTraceCallback trace = &logTrace;
  (void)encoder->SetOption(ENCODER_OPTION_TRACE_CALLBACK, &trace);
  (void)encoder->SetOption(ENCODER_OPTION_TRACE_LEVEL, &traceLevel);

  SEncParamExt params{};
  if (const int rc = encoder->GetDefaultParams(&params); rc != cmResultSuccess) {
    return core::Fail(callError("GetDefaultParams", rc));
  }
  const int bitsPerSecond = settings.kbps * 1000;
  params.iUsageType = SCREEN_CONTENT_REAL_TIME;
  params.iPicWidth = settings.width;
  params.iPicHeight = settings.height;
  params.iTargetBitrate = bitsPerSecond;
  params.iRCMode = RC_BITRATE_MODE;
  params.fMaxFrameRate = static_cast<float>(settings.fps);
  params.iTemporalLayerNum = 1;
  params.iSpatialLayerNum = 1;
  params.iMultipleThreadIdc = 1;
  params.eSpsPpsIdStrategy = CONSTANT_ID;
  params.bEnableFrameSkip = false;
  params.iEntropyCodingModeFlag = 0;  // CAVLC: baseline has no CABAC
  params.bPrefixNalAddingCtrl = false;
  SSpatialLayerConfig& layer = params.sSpatialLayers[0];
  layer.iVideoWidth = settings.width;
  layer.iVideoHeight = settings.height;
  layer.fFrameRate = static_cast<float>(settings.fps);
  layer.iSpatialBitrate = bitsPerSecond;
  layer.iMaxSpatialBitrate = UNSPECIFIED_BIT_RATE;
  layer.uiProfileIdc = PRO_BASELINE;
  layer.iDLayerQp = kRefineQp;  // only without the rate control
  // The colours as the pictures are converted (encode/convert.h): BT.601 in
  // the studio range. Said in the stream, so that no decoder guesses
  // otherwise (Chromium takes BT.709 for a high-definition stream that says
  // nothing, which shifts every colour).
  layer.bVideoSignalTypePresent = true;
  layer.uiVideoFormat = VF_UNDEF;
  layer.bFullRange = false;
  layer.bColorDescriptionPresent = true;
  layer.uiColorPrimaries = CP_SMPTE170M;
  layer.uiTransferCharacteristics = TRC_SMPTE170M;
  layer.uiColorMatrix = CM_SMPTE170M;
  layer.sSliceArgument.uiSliceMode = SM_SINGLE_SLICE;
  layer.sSliceArgument.uiSliceNum = 1;
  if (const int rc = encoder->InitializeExt(&params); rc != cmResultSuccess) {
    return core::Fail(callError("InitializeExt", rc));
  }
  int format = videoFormatI420;
  if (const int rc = encoder->SetOption(ENCODER_OPTION_DATAFORMAT, &format);
      rc != cmResultSuccess) {
    return core::Fail(callError("SetOption(ENCODER_OPTION_DATAFORMAT)", rc));
  }
  return std::make_unique<openh264Codec>(std::move(encoder), settings);
}

core::Status openh264Codec::encode(std::span<const std::uint8_t> picture,
                                   core::Clock::duration /*outputWait*/,
                                   std::vector<core::Bytes>& ready) {
  const std::size_t size = I420Size(settings_.width, settings_.height);
  if (picture.size() != size) {
    return core::Fail(core::Errorf("openh264: {} bytes for a {}x{} picture of {} bytes",
                                   picture.size(), settings_.width, settings_.height, size));
  }
  const std::size_t luma =
      static_cast<std::size_t>(settings_.width) * static_cast<std::size_t>(settings_.height);

  SSourcePicture source{};
  source.iColorFormat = videoFormatI420;
  source.iPicWidth = settings_.width;
  source.iPicHeight = settings_.height;
  source.iStride[0] = settings_.width;
  source.iStride[1] = settings_.width / 2;
  source.iStride[2] = settings_.width / 2;
  // openh264 only reads the planes, through pointers that are not const.
  auto* planes = const_cast<std::uint8_t*>(picture.data());
  source.pData[0] = planes;
  source.pData[1] = planes + luma;
  source.pData[2] = planes + luma + luma / 4;
  source.uiTimeStamp = nextTimeStamp();

  // The first refreshes of a picture that stopped changing are refined; never
  // the first picture, nor a keyframe, which the rate control sizes and after
  // which the refines start again.
  unchangedRun_ = unchanged_ && !keyframe_ ? unchangedRun_ + 1 : 0;
  const bool refine = unchangedRun_ >= 1 && unchangedRun_ <= kRefines && started_;
  const bool repeat = unchangedRun_ > kRefines && started_;
  unchanged_ = false;
  keyframe_ = false;
  started_ = true;
  if (repeat) {
    if (std::optional<core::Bytes> again = repeater_.repeat()) {
      ready.push_back(std::move(*again));
      return {};
    }
  }
  core::Bytes nudged;
  if (refine) {
    nudged.assign(picture.begin(), picture.begin() + static_cast<std::ptrdiff_t>(luma));
    for (int y = 0; y < settings_.height; y += kRefineBlock) {
      for (int x = 0; x < settings_.width; x += kRefineBlock) {
        std::uint8_t& sample =
            nudged[static_cast<std::size_t>(y) * static_cast<std::size_t>(settings_.width) +
                   static_cast<std::size_t>(x)];
        sample = sample == 255 ? 254 : static_cast<std::uint8_t>(sample + 1);
      }
    }
    source.pData[0] = nudged.data();
    if (core::Status off = rateControl(false); !off) return off;
  }
  SFrameBSInfo info{};
  const int encoded = encoder_->EncodeFrame(&source, &info);
  if (refine) {
    if (core::Status back = rateControl(true); !back) return back;
  }
  if (encoded != cmResultSuccess) return core::Fail(callError("EncodeFrame", encoded));
  if (info.eFrameType == videoFrameTypeSkip || info.eFrameType == videoFrameTypeInvalid) return {};

  // Each layer holds Annex B NAL units back to back: the parameter sets of a
  // keyframe in one, the picture in the next.
  core::Bytes sample;
  for (int l = 0; l < std::min(info.iLayerNum, MAX_LAYER_NUM_OF_FRAME); ++l) {
    const SLayerBSInfo& layerInfo = info.sLayerInfo[l];
    std::size_t bytes = 0;
    for (int n = 0; n < layerInfo.iNalCount; ++n)
      bytes += static_cast<std::size_t>(layerInfo.pNalLengthInByte[n]);
    sample.insert(sample.end(), layerInfo.pBsBuf, layerInfo.pBsBuf + bytes);
  }
  core::Result<core::Bytes> unit = assembler_.accessUnit(sample);
  if (!unit) return core::Fail(unit.error());
  if (unit->empty()) return {};
  if (core::Status passed = repeater_.pass(*unit); !passed) return passed;
  ready.push_back(std::move(*unit));
  return {};
}

}  // namespace

// The layout given here has to match the one make accepts, or setup of this candidate would fail.
candidate openh264Candidate() {
  return candidate{
      .step = std::string(kOpenH264Name),
      .name = std::string(kOpenH264Name),
      .make = &openh264Codec::make,
      .layout = ChromaLayout::kPlanar,
  };
}

}  // namespace ovrix::encode
