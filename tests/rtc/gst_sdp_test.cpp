#include "rtc/gst_sdp.h"

#include <gtest/gtest.h>

namespace ovrix::rtc::gst {
namespace {

// Trimmed from an offer of the kind a browser makes: H.264 in several
// profiles and packetization modes, plus VP8 and a data channel.
constexpr const char* kOffer =
    "v=0\r\n"
    "o=- 1 2 IN IP4 127.0.0.1\r\n"
    "s=-\r\n"
    "t=0 0\r\n"
    "a=group:BUNDLE 0 1\r\n"
    "a=ice-ufrag:sess\r\n"
    "m=video 9 UDP/TLS/RTP/SAVPF 96 102 104 106 108\r\n"
    "a=mid:0\r\n"
    "a=ice-ufrag:Vid1\r\n"
    "a=recvonly\r\n"
    "a=rtpmap:96 VP8/90000\r\n"
    "a=rtpmap:102 H264/90000\r\n"
    "a=fmtp:102 level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42001f\r\n"
    "a=rtpmap:104 H264/90000\r\n"
    "a=fmtp:104 level-asymmetry-allowed=1;packetization-mode=0;profile-level-id=42e01f\r\n"
    "a=rtpmap:106 H264/90000\r\n"
    "a=fmtp:106 level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f\r\n"
    "a=rtpmap:108 H264/90000\r\n"
    "a=fmtp:108 level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=640c1f\r\n"
    "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\n"
    "a=mid:1\r\n";

TEST(GstSdpTest, PicksTheConstrainedBaselineModeOnePayloadType) {
  const auto h264 = FindH264(kOffer);
  ASSERT_TRUE(h264) << h264.error().Message();
  EXPECT_EQ(h264->mline, 0u);
  EXPECT_EQ(h264->payload_type, 106);  // not 102 (baseline), 104 (mode 0) or 108 (high)
}

TEST(GstSdpTest, NoMatchingH264IsErrNoH264) {
  std::string offer = kOffer;
  offer.replace(offer.find("packetization-mode=1;profile-level-id=42e01f"), 44,
                "packetization-mode=0;profile-level-id=42e01f");
  const auto h264 = FindH264(offer);
  ASSERT_FALSE(h264);
  EXPECT_TRUE(core::Is(h264.error(), ErrNoH264));
}

TEST(GstSdpTest, MediaLinesCarryMidUfragAndDirection) {
  const auto lines = ParseMediaLines(kOffer);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].kind, "video");
  EXPECT_EQ(lines[0].mid, "0");
  EXPECT_EQ(lines[0].ice_ufrag, "Vid1");
  EXPECT_EQ(lines[0].direction, "recvonly");
  EXPECT_EQ(lines[1].kind, "application");
  EXPECT_EQ(lines[1].ice_ufrag, "sess");  // the session's, when the line has none
  EXPECT_EQ(lines[1].direction, "sendrecv");
}

TEST(GstSdpTest, AnswerChecks) {
  const std::string good =
      "v=0\r\nm=video 9 UDP/TLS/RTP/SAVPF 106\r\na=mid:0\r\na=sendonly\r\n"
      "a=rtpmap:106 H264/90000\r\n";
  EXPECT_TRUE(CheckAnswer(good, 0, 106));

  const auto wrong_type = CheckAnswer(good, 0, 102);
  ASSERT_FALSE(wrong_type);
  EXPECT_TRUE(core::Is(wrong_type.error(), ErrBadAnswer));

  std::string inactive = good;
  inactive.replace(inactive.find("sendonly"), 8, "inactive");
  const auto refused = CheckAnswer(inactive, 0, 106);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(core::Is(refused.error(), ErrBadAnswer));
  EXPECT_NE(refused.error().Message().find("inactive"), std::string::npos);

  EXPECT_FALSE(CheckAnswer(good, 1, 106));  // no such m-line
}

TEST(GstSdpTest, CandidateAddresses) {
  EXPECT_EQ(CandidateAddress("candidate:1 1 UDP 2015363327 192.168.1.20 51234 typ host"),
            "192.168.1.20");
  EXPECT_EQ(CandidateAddress("a=candidate:1 1 udp 1 4b8e-x.local 9 typ host"), "4b8e-x.local");
  EXPECT_FALSE(CandidateAddress("candidate:1 1 UDP"));
  EXPECT_EQ(AddressBytes("10.1.2.3"), (std::vector<std::uint8_t>{10, 1, 2, 3}));
  EXPECT_EQ(AddressBytes("::1")->size(), 16u);
  EXPECT_FALSE(AddressBytes("host.local"));
}

}  // namespace
}  // namespace ovrix::rtc::gst
