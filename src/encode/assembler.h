// Turning encoder output into the access units the video track sends.
//
// Encoders differ in how they hand out parameter sets: in every keyframe, once
// at the start, only in the sequence header of their output type, or in a
// sample of their own. The assembler remembers the latest SPS and PPS and
// writes every picture as one Annex B access unit with 4-byte start codes in
// which each keyframe carries an SPS and a PPS, so that a viewer can start
// decoding at any keyframe.
//
// Each encoder owns one assembler and uses it from the thread that drives the
// codec; replacing it with a fresh one (assembler{}) forgets both parameter
// sets, as a torn-down or rebuilt encoder must.
#ifndef OVRIX_ENCODE_ASSEMBLER_H_
#define OVRIX_ENCODE_ASSEMBLER_H_

#include <cstdint>
#include <optional>
#include <span>

#include "core/encoding.h"
#include "core/error.h"
#include "encode/nal.h"

namespace ovrix::encode {

// A keyframe came before any SPS or PPS was seen: no viewer could decode it.
// The caller should fail the encode call; the encoder is not usable as set up.
inline const core::Error& ErrKeyframeWithoutParameterSets =
    core::Sentinel("encode: keyframe without SPS and PPS");

class assembler {
 public:
  // Takes the sequence header of the encoder's output type (possibly empty,
  // which does nothing): an avcC record when its first byte is 1, otherwise
  // NAL units as splitNALs reads them. Remembers the SPS and PPS it holds. A
  // split error is returned and then nothing is remembered.
  [[nodiscard]] core::Status setSequenceHeader(std::span<const std::uint8_t> blob);

  // The Annex B access unit for one output sample of the encoder: every NAL
  // unit of the sample after a 00 00 00 01 start code, in order, without access
  // unit delimiters. A keyframe that lacks its own SPS or PPS gets the
  // remembered one in front (SPS first, then PPS). A sample without a picture
  // gives empty output. Parameter sets in the sample are remembered even when
  // the call fails (ErrKeyframeWithoutParameterSets, or a split error as
  // splitNALs returns it).
  [[nodiscard]] core::Result<core::Bytes> accessUnit(std::span<const std::uint8_t> sample);

  // Keeps a copy of nal if it is an SPS or a PPS, replacing the one before;
  // ignores every other NAL unit.
  void remember(NALUnit nal);

  // profile_idc of the remembered SPS (its byte after the NAL header), or
  // nothing while no SPS longer than 3 bytes is remembered.
  [[nodiscard]] std::optional<std::uint8_t> profile() const;

  // The remembered parameter sets; empty until one is seen.
  [[nodiscard]] std::span<const std::uint8_t> sps() const noexcept { return sps_; }
  [[nodiscard]] std::span<const std::uint8_t> pps() const noexcept { return pps_; }

 private:
  core::Bytes sps_;
  core::Bytes pps_;
};

}  // namespace ovrix::encode

#endif  // OVRIX_ENCODE_ASSEMBLER_H_
