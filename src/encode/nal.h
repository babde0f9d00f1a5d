// H.264 NAL units in the byte layouts encoders produce.
//
// An encoder hands out its pictures either as an Annex B stream (each NAL unit
// after a 00 00 01 or 00 00 00 01 start code) or as NAL units each preceded by
// a 4-byte big-endian length; its sequence header may also be an avcC decoder
// configuration record (AVCDecoderConfigurationRecord of ISO/IEC 14496-15).
// The functions here split any of these into NAL units. They accept arbitrary
// bytes: malformed input is an error or an empty result, never a read outside
// the input.
//
// A NAL unit is always its header byte and payload, without start code or
// length prefix. Splitting returns views into the caller's buffer: they are
// valid as long as that buffer is, and nothing is copied.
#ifndef OVRIX_ENCODE_NAL_H_
#define OVRIX_ENCODE_NAL_H_

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "core/encoding.h"
#include "core/error.h"

namespace ovrix::encode {

// One NAL unit, header byte first; a view into the buffer it was split from.
using NALUnit = std::span<const std::uint8_t>;
using NALUnits = std::vector<NALUnit>;

// nal_unit_type values (ITU-T H.264 table 7-1) that the encoder path acts on.
// Types 1 to 5 are coded slices ("picture NAL units").
inline constexpr std::uint8_t kNALSlice = 1;
inline constexpr std::uint8_t kNALIDR = 5;  // slice of an IDR picture: a keyframe
inline constexpr std::uint8_t kNALSPS = 7;  // sequence parameter set
inline constexpr std::uint8_t kNALPPS = 8;  // picture parameter set
inline constexpr std::uint8_t kNALAUD = 9;  // access unit delimiter

// The bytes were neither a complete run of length-prefixed NAL units nor an
// Annex B stream: the encoder's output cannot be used, so the caller should
// fail the encode call (or setup step) that produced it.
inline const core::Error& ErrUnknownLayout =
    core::Sentinel("encode: output is neither Annex B nor length-prefixed");

// A decoder configuration record was cut short or had an empty entry: the
// caller should fail the setup step that read it.
inline const core::Error& ErrMalformedAvcC =
    core::Sentinel("encode: malformed avcC sequence header");

// The type of a NAL unit (the low five bits of its header); 0 for an empty one.
[[nodiscard]] inline std::uint8_t nalType(NALUnit nal) noexcept {
  return nal.empty() ? std::uint8_t{0} : static_cast<std::uint8_t>(nal[0] & 0x1F);
}

// The NAL units of an encoder output sample, in stream order. Empty input gives
// an empty list. The input is taken as length-prefixed when it parses
// completely that way (even if it also looks like Annex B), and as Annex B
// otherwise; input that is neither fails with ErrUnknownLayout.
[[nodiscard]] core::Result<NALUnits> splitNALs(std::span<const std::uint8_t> data);

// The NAL units of data read as 4-byte big-endian lengths each followed by that
// many bytes, or nothing when any record is short, empty or starts with the
// forbidden_zero_bit set, or when the records do not end exactly at the end of
// data. Used by splitNALs.
[[nodiscard]] std::optional<NALUnits> splitLengthPrefixed(std::span<const std::uint8_t> data);

// The NAL units of data read as Annex B: each runs from after a 00 00 01 up to
// the next one or the end, without its trailing zero bytes; units left empty
// are dropped. Only zero bytes may come before the first start code, otherwise
// (or without any start code) ErrUnknownLayout. Used by splitNALs.
[[nodiscard]] core::Result<NALUnits> splitAnnexB(std::span<const std::uint8_t> data);

// The SPS and then the PPS NAL units of an avcC decoder configuration record.
// Bytes 0 to 4 are not examined and bytes after the last PPS are ignored; a
// record shorter than 7 bytes, an entry that is empty or overruns the record,
// or a missing PPS count fails with ErrMalformedAvcC.
[[nodiscard]] core::Result<NALUnits> splitAvcC(std::span<const std::uint8_t> record);

// The start code put before each NAL unit of the access units this package
// writes.
inline constexpr std::array<std::uint8_t, 4> kStartCode = {0, 0, 0, 1};

// Appends nal to out after kStartCode.
void appendAnnexB(core::Bytes& out, NALUnit nal);

// Whether data holds an IDR slice; false as well when data cannot be split.
[[nodiscard]] bool isKeyframe(std::span<const std::uint8_t> data);

}  // namespace ovrix::encode

#endif  // OVRIX_ENCODE_NAL_H_
