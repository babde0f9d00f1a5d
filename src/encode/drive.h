// Inside the encoder: one picture through a codec on the worker, and the
// choice of which of its access units to hand out.
#ifndef OVRIX_ENCODE_DRIVE_H_
#define OVRIX_ENCODE_DRIVE_H_

#include <cstdint>
#include <span>
#include <vector>

#include "core/cancel.h"
#include "core/encoding.h"
#include "core/error.h"
#include "encode/codec.h"

namespace ovrix::encode {

// The bytes to hand out from the access units collected so far, and empties
// ready. Looking from the last unit back to the second, the latest keyframe is
// the start (the first unit when there is none); the units from the start to
// the end are concatenated in order. Units older than a later keyframe are of
// no use to a viewer and are dropped. Empty ready gives empty bytes.
[[nodiscard]] core::Bytes take(std::vector<core::Bytes>& ready);

// Encodes one picture on the worker: applies kbps when above 0 (a refusal is
// ignored), forces a keyframe when asked (a refusal fails the call), tells the
// codec when the picture is unchanged (codec::nextUnchanged), encodes into
// ready and answers take(ready). A failed encode is returned as it is and
// leaves what ready holds for the next call.
[[nodiscard]] core::Result<core::Bytes> encodeOnWorker(
    codec& active, std::vector<core::Bytes>& ready, std::span<const std::uint8_t> picture,
    bool keyframe, int kbps, core::Clock::duration outputWait, bool unchanged = false);

}  // namespace ovrix::encode

#endif  // OVRIX_ENCODE_DRIVE_H_
