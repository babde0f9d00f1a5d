// The RTP header extension that asks the viewer to show every picture as
// soon as it is decoded: playout delay, min and max 0. A browser otherwise
// smooths the pictures of a stream that paused (a still screen refreshed once
// a second) and may hold the next one for some 200 ms.
#ifndef OVRIX_RTC_GST_PLAYOUT_DELAY_H_
#define OVRIX_RTC_GST_PLAYOUT_DELAY_H_

#include <gst/rtp/rtp.h>

namespace ovrix::rtc::gst {

// A new extension with the id the viewer's offer gave it (1 to 14), owned by
// the caller (a full reference, not floating).
[[nodiscard]] GstRTPHeaderExtension* NewPlayoutDelay(int id);

}  // namespace ovrix::rtc::gst

#endif  // OVRIX_RTC_GST_PLAYOUT_DELAY_H_
