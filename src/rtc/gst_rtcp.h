// The viewer's RTCP for our video sender, as RtcpReader batches.
//
// rtpbin's internal session hands every compound RTCP packet it receives to
// Push (on a GStreamer streaming thread); the session reads the batches with
// Read on its own thread. The queue holds kCapacity batches and drops new
// ones when full (RTCP repeats itself; a late loss report is worth little),
// counting the drops in a rate-limited log line.
#ifndef OVRIX_RTC_GST_RTCP_H_
#define OVRIX_RTC_GST_RTCP_H_

#include <gst/gst.h>

#include <atomic>
#include <cstdint>
#include <optional>
#include <vector>

#include "core/queue.h"
#include "rtc/rtc.h"

namespace ovrix::rtc::gst {

// What one compound packet said.
struct RtcpParse {
  std::vector<RtcpPacket> packets;  // only the ones about our sender
  bool bye = false;                 // the viewer said goodbye
};

// Parses a compound RTCP packet; report blocks and feedback count only when
// they name `media_ssrc`.
[[nodiscard]] RtcpParse ParseRtcp(GstBuffer* buffer, std::uint32_t media_ssrc);

class GstRtcpReader final : public RtcpReader {
 public:
  static constexpr std::size_t kCapacity = 64;

  GstRtcpReader() = default;

  // RtcpReader interface.
  [[nodiscard]] core::Result<std::vector<RtcpPacket>> Read() override;

  // Any thread; never waits. Empty batches are not queued.
  void Push(std::vector<RtcpPacket> batch);
  // Ends Read (after what is queued) with an error; idempotent.
  void Close();

 private:
  core::Queue<std::vector<RtcpPacket>> queue_{kCapacity};
  std::atomic<std::uint64_t> dropped_{0};
};

}  // namespace ovrix::rtc::gst

#endif  // OVRIX_RTC_GST_RTCP_H_
