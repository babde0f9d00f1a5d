// Inside the encoder: the trial encode every codec must pass before setup
// accepts it. It rejects codecs that hold the first picture back, produce a
// profile other than baseline, or ignore a keyframe request.
#ifndef OVRIX_ENCODE_PROBE_H_
#define OVRIX_ENCODE_PROBE_H_

#include <cstdint>
#include <functional>
#include <optional>

#include "core/encoding.h"
#include "core/error.h"
#include "encode/codec.h"

namespace ovrix::encode {

// profile_idc of H.264 baseline, the only profile the viewer is offered.
inline constexpr std::uint8_t kProfileBaseline = 66;

// Encodes the test picture, first raising a keyframe request when asked.
using probeEncode = std::function<core::Result<core::Bytes>(bool keyframe)>;
// profile_idc of the stored SPS; nothing without one.
using probeProfile = std::function<std::optional<std::uint8_t>()>;

// The decisions of the trial, free of any codec call:
//   1. encode without a keyframe request; a failure is returned unchanged;
//   2. no bytes: "no output for a test frame: it buffers frames";
//   3. no profile, or one other than 66:
//      "produced profile_idc <n>, not baseline" (0 when there is none);
//   4. encode with a keyframe request; a failure gives
//      "can't force a keyframe: <failure>", wrapping it;
//   5. output without an IDR slice: "ignores a request for a keyframe".
[[nodiscard]] core::Status runProbe(const probeEncode& encode, const probeProfile& profile);

// The black test picture for settings: width x height luma bytes of 16, then
// the chroma bytes (NV12 or I420 alike) of 128.
[[nodiscard]] core::Bytes blackPicture(const encoderSettings& settings);

// The trial encode of a codec just set up, on its worker: runProbe over the
// black picture with kProbeOutputWait. The caller raises a keyframe request
// for the first real picture once the codec is accepted.
[[nodiscard]] core::Status probe(codec& active, const encoderSettings& settings);

}  // namespace ovrix::encode

#endif  // OVRIX_ENCODE_PROBE_H_
