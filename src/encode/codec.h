// Inside the encoder: the codec interface that an encoder's worker drives,
// and the settings a codec is made with.
//
// A codec is one H.264 encoder implementation: openh264, a Media Foundation
// transform, a fake in tests. It is made, used and destroyed on the worker
// thread of its encoder only (worker_encoder.h), so it needs no lock and may
// hold objects bound to that thread. Its output goes through an assembler, so
// every keyframe it hands out carries SPS and PPS.
#ifndef OVRIX_ENCODE_CODEC_H_
#define OVRIX_ENCODE_CODEC_H_

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "core/cancel.h"
#include "core/encoding.h"
#include "core/error.h"
#include "encode/convert_rows.h"

namespace ovrix::encode {

struct encoderSettings {
  int width = 0;  // even, at least 2
  int height = 0;
  int fps = 0;   // nominal pictures a second, above 0
  int kbps = 0;  // starting mean bit rate, above 0
  // The picture layout the codec takes (its candidate's, pick.h): the
  // caller's thread converts each BGRA picture into it before handing it to
  // the worker.
  ChromaLayout layout = ChromaLayout::kInterleaved;
};

// How long a codec may wait for the output of the picture just given: in
// normal encoding, and during the trial encode of setup.
inline constexpr std::chrono::milliseconds kOutputWait{100};
inline constexpr std::chrono::seconds kProbeOutputWait{2};

class codec {
 public:
  virtual ~codec() = default;

  // The mean bit rate (kbps above 0) for the pictures that follow. The caller
  // ignores a refusal: the codec keeps its rate.
  [[nodiscard]] virtual core::Status setBitrate(int kbps) = 0;

  // Makes the next picture a keyframe. A refusal fails the encode call that
  // asked for it.
  [[nodiscard]] virtual core::Status forceKeyframe() = 0;

  // The next picture is the same as the one before it (the refresh of a
  // still screen): the codec may spend bits on bringing the viewer's picture
  // closer to it, where lossy coding left it off. A keyframe asked for at the
  // same time wins. Codecs that cannot do better ignore it.
  virtual void nextUnchanged() {}

  // Encodes one picture of the settings' size and layout, waiting at most
  // outputWait for its output, and appends each non-empty access unit that
  // came out (Annex B, from the codec's assembler) to ready, oldest first.
  [[nodiscard]] virtual core::Status encode(std::span<const std::uint8_t> picture,
                                            core::Clock::duration outputWait,
                                            std::vector<core::Bytes>& ready) = 0;

  // profile_idc of the latest SPS the codec produced (its assembler's
  // profile()); nothing before the first.
  [[nodiscard]] virtual std::optional<std::uint8_t> profile() const = 0;
};

}  // namespace ovrix::encode

#endif  // OVRIX_ENCODE_CODEC_H_
