/*
 * Runs one loop on the calling thread that sorts each RTCP batch into loss values for a queue and
 * keyframe requests for a throttle, and stops the throttle before returning.
 */
#include "session/rtcp.h"

#include <utility>
#include <vector>

namespace ovrix::session {

void readRTCP(rtc::RtcpReader& reader, core::Queue<double>& loss,
              std::function<void()> request_keyframe, keyThrottle::After after) {
  keyThrottle throttle(std::move(request_keyframe), {}, std::move(after));
  for (;;) {
    core::Result<std::vector<rtc::RtcpPacket>> batch = reader.Read();
    if (!batch) break;
    // Collected per batch, so three picture losses read together reach the throttle as one
    // request.
    bool keyframe = false;
    for (const rtc::RtcpPacket& packet : *batch) {
      switch (packet.kind) {
        case rtc::RtcpPacket::Kind::kReceiverReport:
          // The fraction is a byte: 64 gives 0.25, and the largest, 255, gives about 0.996, so 1.0
          // is never offered.
          for (std::uint8_t fraction : packet.fraction_lost)
            (void)loss.TrySend(fraction / 256.0);
          break;
        case rtc::RtcpPacket::Kind::kPictureLoss:
        case rtc::RtcpPacket::Kind::kFullIntraRequest:
          keyframe = true;
          break;
        case rtc::RtcpPacket::Kind::kOther:
          break;
      }
    }
    if (keyframe) throttle.request();
  }
  throttle.stop();
}

}  // namespace ovrix::session
