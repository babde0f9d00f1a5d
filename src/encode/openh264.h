// The openh264 software encoder as a setup candidate (pick.h), on both
// platforms. Its codec takes I420 pictures (openh264 refuses NV12) and makes
// constrained baseline H.264 for screen content in real time: bit-rate control
// at the requested rate, one thread, one slice, constant SPS and PPS ids, no
// skipped pictures, a keyframe only at the start and on request.
#ifndef OVRIX_ENCODE_OPENH264_H_
#define OVRIX_ENCODE_OPENH264_H_

#include <string_view>

#include "encode/pick.h"

namespace ovrix::encode {

// The step and display name of the candidate.
inline constexpr std::string_view kOpenH264Name = "OpenH264 (software)";

// The candidate, taking kPlanar pictures; its make fails for any other
// layout.
[[nodiscard]] candidate openh264Candidate();

}  // namespace ovrix::encode

#endif  // OVRIX_ENCODE_OPENH264_H_
