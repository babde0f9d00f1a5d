/*
 * Feeds a hand-built compound packet to ParseRtcp, then takes GstRtcpReader through queueing and
 * shutdown. The two SSRC constants link the builder to the parser test: blocks and feedback that
 * name kOther must not show up in the result. No pipeline or network is needed.
 */
#include "rtc/gst_rtcp.h"

#include <gst/rtp/gstrtcpbuffer.h>
#include <gtest/gtest.h>

#include <thread>

namespace ovrix::rtc::gst {
namespace {

constexpr std::uint32_t kOurs = 0x11223344;
constexpr std::uint32_t kOther = 0x55667788;

// A compound packet: a receiver report with a block for us and one for
// another stream, a PLI for us, a PLI for the other stream and a BYE.
GstBuffer* Compound() {
  gst_init(nullptr, nullptr);
  GstBuffer* buffer = gst_rtcp_buffer_new(1500);
  GstRTCPBuffer rtcp = GST_RTCP_BUFFER_INIT;
  gst_rtcp_buffer_map(buffer, GST_MAP_READWRITE, &rtcp);
  // This one variable is a cursor: each add_packet call moves it to the new packet, so a packet
  // must be filled in before the next is added.
  GstRTCPPacket packet;
  gst_rtcp_buffer_add_packet(&rtcp, GST_RTCP_TYPE_RR, &packet);
  gst_rtcp_packet_rr_set_ssrc(&packet, 1);
  gst_rtcp_packet_add_rb(&packet, kOurs, 26, 3, 100, 0, 0, 0);
  gst_rtcp_packet_add_rb(&packet, kOther, 200, 3, 100, 0, 0, 0);
  gst_rtcp_buffer_add_packet(&rtcp, GST_RTCP_TYPE_PSFB, &packet);
  gst_rtcp_packet_fb_set_type(&packet, GST_RTCP_PSFB_TYPE_PLI);
  gst_rtcp_packet_fb_set_sender_ssrc(&packet, 1);
  gst_rtcp_packet_fb_set_media_ssrc(&packet, kOurs);
  gst_rtcp_buffer_add_packet(&rtcp, GST_RTCP_TYPE_PSFB, &packet);
  gst_rtcp_packet_fb_set_type(&packet, GST_RTCP_PSFB_TYPE_PLI);
  gst_rtcp_packet_fb_set_sender_ssrc(&packet, 1);
  gst_rtcp_packet_fb_set_media_ssrc(&packet, kOther);
  gst_rtcp_buffer_add_packet(&rtcp, GST_RTCP_TYPE_BYE, &packet);
  gst_rtcp_packet_bye_add_ssrc(&packet, 1);
  // Unmapping sets the buffer's final size; the caller then owns the reference and must drop it.
  gst_rtcp_buffer_unmap(&rtcp);
  return buffer;
}

TEST(GstRtcpTest, ParsesReportsAndFeedbackAboutOurStream) {
  GstBuffer* buffer = Compound();
  const auto parsed = ParseRtcp(buffer, kOurs);
  gst_buffer_unref(buffer);
  // Four packets go in and two entries come out: the other stream's PLI is dropped, and the BYE
  // only sets a flag.
  ASSERT_EQ(parsed.packets.size(), 2u);
  EXPECT_EQ(parsed.packets[0].kind, RtcpPacket::Kind::kReceiverReport);
  EXPECT_EQ(parsed.packets[0].fraction_lost, std::vector<std::uint8_t>{26});
  EXPECT_EQ(parsed.packets[1].kind, RtcpPacket::Kind::kPictureLoss);
  EXPECT_TRUE(parsed.bye);
}

TEST(GstRtcpTest, ReaderHandsBatchesOverAndEndsOnClose) {
  GstRtcpReader reader;
  reader.Push({});  // empty batches are not queued
  reader.Push({{RtcpPacket::Kind::kFullIntraRequest, {}}});
  // Joining before the first Read fixes the order: a batch queued before Close must still be
  // delivered, and only after it does Read report the end.
  std::thread closer([&] { reader.Close(); });
  closer.join();
  const auto batch = reader.Read();
  ASSERT_TRUE(batch);
  ASSERT_EQ(batch->size(), 1u);
  EXPECT_EQ((*batch)[0].kind, RtcpPacket::Kind::kFullIntraRequest);
  EXPECT_FALSE(reader.Read());
}

}  // namespace
}  // namespace ovrix::rtc::gst
