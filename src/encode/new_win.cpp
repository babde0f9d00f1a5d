// New on Windows: the Media Foundation encoders, hardware first, then the
// system's software one, and openh264 last, for PCs that have no H.264
// transform at all (editions without the media features, Wine).
#include "encode/encoder.h"
#include "encode/mf_win.h"
#include "encode/openh264.h"
#include "encode/worker_encoder.h"

namespace ovrix::encode {

core::Result<std::unique_ptr<Encoder>> New(int width, int height) {
  const encoderSettings settings{.width = width, .height = height, .fps = 30, .kbps = 2500};
  return openEncoder(settings,
                     mediaFoundationSetup(kMfHardware | kMfSoftware, {openh264Candidate()}),
                     encoderLimits{}, processHungSet());
}

}  // namespace ovrix::encode
