/*
 * Turns RTCP buffers into small typed packets and hands batches of them from one thread to
 * another. ParseRtcp walks a compound buffer and passes sender and receiver reports to
 * ReadReportBlocks and payload-specific feedback to ReadFeedback; both append to the same result,
 * so packets keep their order. Push and Read meet only at the bounded queue, and Close shuts that
 * queue.
 */
#include "rtc/gst_rtcp.h"

#include <gst/rtp/gstrtcpbuffer.h>

#include <stop_token>

#include "core/log.h"

namespace ovrix::rtc::gst {
namespace {

void ReadReportBlocks(GstRTCPPacket* packet, std::uint32_t media_ssrc, RtcpParse& out) {
  // All matching blocks of one report share this entry: with blocks for sources 7, 9, 7 and
  // media_ssrc 7 it ends up with two fractions. Sender reports come through here too and get the
  // same kind.
  RtcpPacket report{.kind = RtcpPacket::Kind::kReceiverReport, .fraction_lost = {}};
  const guint count = gst_rtcp_packet_get_rb_count(packet);
  for (guint index = 0; index < count; ++index) {
    guint32 ssrc = 0;
    guint8 fraction = 0;
    gint32 lost = 0;
    guint32 highest = 0, jitter = 0, lsr = 0, dlsr = 0;
    gst_rtcp_packet_get_rb(packet, index, &ssrc, &fraction, &lost, &highest, &jitter, &lsr, &dlsr);
    if (ssrc == media_ssrc) report.fraction_lost.push_back(fraction);
  }
  // A report with no block about our source adds nothing, so a valid compound packet can still
  // give an empty list.
  if (!report.fraction_lost.empty()) out.packets.push_back(std::move(report));
}

void ReadFeedback(GstRTCPPacket* packet, std::uint32_t media_ssrc, RtcpParse& out) {
  if (gst_rtcp_packet_fb_get_media_ssrc(packet) != media_ssrc &&
      gst_rtcp_packet_fb_get_type(packet) != GST_RTCP_PSFB_TYPE_FIR) {
    return;  // FIR names its media source in the FCI, not in the header
  }
  switch (gst_rtcp_packet_fb_get_type(packet)) {
    case GST_RTCP_PSFB_TYPE_PLI:
      out.packets.push_back({.kind = RtcpPacket::Kind::kPictureLoss, .fraction_lost = {}});
      break;
    case GST_RTCP_PSFB_TYPE_FIR:
      out.packets.push_back({.kind = RtcpPacket::Kind::kFullIntraRequest, .fraction_lost = {}});
      break;
    default:
      out.packets.push_back({.kind = RtcpPacket::Kind::kOther, .fraction_lost = {}});
      break;
  }
}

}  // namespace

RtcpParse ParseRtcp(GstBuffer* buffer, std::uint32_t media_ssrc) {
  RtcpParse out;
  GstRTCPBuffer rtcp = GST_RTCP_BUFFER_INIT;
  if (!gst_rtcp_buffer_map(buffer, GST_MAP_READ, &rtcp)) return out;
  GstRTCPPacket packet;
  for (gboolean more = gst_rtcp_buffer_get_first_packet(&rtcp, &packet); more;
       more = gst_rtcp_packet_move_to_next(&packet)) {
    switch (gst_rtcp_packet_get_type(&packet)) {
      case GST_RTCP_TYPE_SR:
      case GST_RTCP_TYPE_RR:
        ReadReportBlocks(&packet, media_ssrc, out);
        break;
      case GST_RTCP_TYPE_PSFB:
        ReadFeedback(&packet, media_ssrc, out);
        break;
      case GST_RTCP_TYPE_BYE:
        out.bye = true;
        break;
      default:
        break;
    }
  }
  gst_rtcp_buffer_unmap(&rtcp);
  return out;
}

core::Result<std::vector<RtcpPacket>> GstRtcpReader::Read() {
  // A default stop_token can never request a stop, so the wait ends only through the queue itself.
  auto batch = queue_.Recv(std::stop_token{});
  if (!batch) return core::Fail(core::Errorf("rtc: read rtcp: {}", batch.error()));
  return std::move(*batch);
}

void GstRtcpReader::Push(std::vector<RtcpPacket> batch) {
  if (batch.empty()) return;
  // The Closed check keeps batches refused during shutdown out of the drop count.
  if (queue_.TrySend(std::move(batch)) || queue_.Closed()) return;
  const auto dropped = ++dropped_;
  // Clearing the lowest set bit leaves zero only for powers of two: 8 & 7 is 0, but 6 & 5 is 4.
  if ((dropped & (dropped - 1)) == 0) {  // 1, 2, 4, 8, ...: a log line that slows down
    core::Logf("rtc: rtcp reader full, {} batches dropped", dropped);
  }
}

void GstRtcpReader::Close() {
  queue_.Close();
}

}  // namespace ovrix::rtc::gst
