// Turning the viewer's RTCP for the video track into what the streaming loop
// acts on: loss fractions and keyframe requests.
#ifndef OVRIX_SESSION_RTCP_H_
#define OVRIX_SESSION_RTCP_H_

#include <functional>

#include "core/queue.h"
#include "rtc/rtc.h"
#include "session/key_throttle.h"

namespace ovrix::session {

// Reads batches until the reader fails (the connection is closing). Each
// receiver report block gives the loss value fraction_lost / 256, offered to
// loss without waiting (a full queue drops it); a picture loss indication or
// full intra request anywhere in a batch makes one throttled call of
// request_keyframe. No deferred request fires once this returns.
void readRTCP(rtc::RtcpReader& reader, core::Queue<double>& loss,
              std::function<void()> request_keyframe, keyThrottle::After after = {});

}  // namespace ovrix::session

#endif  // OVRIX_SESSION_RTCP_H_
