// The WebRTC API on GStreamer's webrtcbin.
//
// NewGstAPI initialises GStreamer (once per process), checks that every
// element the layer needs is installed, and starts making on threads of its
// own what a connection would otherwise wait for: the DTLS elements' one
// generated certificate per process (~0.3 s, made once even though no
// connection uses it), and the spare certificate that the next connection
// without one in its Settings takes as its own. Any thread may call
// NewPeerConnection; the API may be destroyed before or after its
// connections (its destructor waits for its threads).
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
