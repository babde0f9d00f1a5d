// New on Linux: openh264 is the only encoder.
#include "encode/encoder.h"
#include "encode/openh264.h"
#include "encode/worker_encoder.h"

namespace ovrix::encode {

core::Result<std::unique_ptr<Encoder>> New(int width, int height) {
  const encoderSettings settings{.width = width, .height = height, .fps = 30, .kbps = 2500};
  return openEncoder(settings, pickFrom({openh264Candidate()}), encoderLimits{}, processHungSet());
}

}  // namespace ovrix::encode
