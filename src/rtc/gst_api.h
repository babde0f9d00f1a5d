// The WebRTC API on GStreamer's webrtcbin.
//
// NewGstAPI initialises GStreamer (once per process), checks that every
// element the layer needs is installed, and starts making the first DTLS
// certificate on a thread of its own, so that the first viewer's offer does
// not wait the ~0.3 s it takes. Any thread may call NewPeerConnection; the
// API may be destroyed before or after its connections (its destructor waits
// for the certificate thread).
#ifndef OVRIX_RTC_GST_API_H_
#define OVRIX_RTC_GST_API_H_

#include <memory>

#include "core/error.h"
#include "rtc/rtc.h"

namespace ovrix::rtc {

// A GStreamer element the layer needs is missing: the caller should report
// the agent's installation as broken (no retry helps).
inline const core::Error& ErrGstMissing = core::Sentinel("rtc: gstreamer element missing");

[[nodiscard]] core::Result<std::shared_ptr<API>> NewGstAPI();

}  // namespace ovrix::rtc

#endif  // OVRIX_RTC_GST_API_H_
