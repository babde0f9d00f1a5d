#include "rtc/gst_sdp.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>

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
  // Payload type 102 is listed first and would be accepted on its own, since ProfileTest takes
  // 42001f, so this proves that a constrained-baseline match outranks an earlier plain one.
  const auto h264 = FindH264(kOffer);
  ASSERT_TRUE(h264) << h264.error().Message();
  EXPECT_EQ(h264->mline, 0u);
  EXPECT_EQ(h264->payload_type, 106);  // not 102 (baseline), 104 (mode 0) or 108 (high)
}

TEST(GstSdpTest, NoMatchingH264IsErrNoH264) {
  std::string offer = kOffer;
  // Each pattern is 44 characters long, as is its replacement. The first edits 106, because 104
  // already has mode 0, and the second edits 102. That leaves three entries with the wrong mode
  // and 108 with the wrong profile, so no entry meets both conditions.
  offer.replace(offer.find("packetization-mode=1;profile-level-id=42e01f"), 44,
                "packetization-mode=0;profile-level-id=42e01f");
  offer.replace(offer.find("packetization-mode=1;profile-level-id=42001f"), 44,
                "packetization-mode=0;profile-level-id=42001f");
  const auto h264 = FindH264(offer);
  ASSERT_FALSE(h264);
  EXPECT_TRUE(core::Is(h264.error(), ErrNoH264));
}

// Uses EXPECT because ASSERT needs a function returning void; a missing file is therefore recorded
// as a failure and the caller goes on with an empty string. Binary mode keeps the line endings as
// stored.
std::string TestData(const std::string& name) {
  std::ifstream in(std::string(OVRIX_RTC_TESTDATA) + "/" + name, std::ios::binary);
  EXPECT_TRUE(in) << name;
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

struct BrowserOffer {
  // Becomes the test's name suffix, so it must be unique and hold only characters GoogleTest
  // allows there.
  const char* name;
  const char* file;
  int payload_type;
};

class BrowserOfferTest : public ::testing::TestWithParam<BrowserOffer> {};

TEST_P(BrowserOfferTest, TakesTheH264ThatPlaysOurStream) {
  const auto h264 = FindH264(TestData(GetParam().file));
  ASSERT_TRUE(h264) << h264.error().Message();
  EXPECT_EQ(h264->mline, 0u);
  EXPECT_EQ(h264->payload_type, GetParam().payload_type);
}

INSTANTIATE_TEST_SUITE_P(
    Offers, BrowserOfferTest,
    ::testing::Values(
        // The constrained-baseline entry, though plain Baseline comes first.
        BrowserOffer{"ChromiumDefault", "chromium_default.sdp", 108},
        BrowserOffer{"ChromiumBaselineOnly", "chromium_baseline_only.sdp", 102},
        BrowserOffer{"ChromiumMainOnly", "chromium_main_only.sdp", 116},
        // Mode 1 (126), not mode 0 (97).
        BrowserOffer{"HandWrittenFirefoxStyleBaseline", "handwritten_firefox_style_baseline.sdp",
                     126}),
    [](const ::testing::TestParamInfo<BrowserOffer>& p) { return std::string(p.param.name); });

struct ProfileCase {
  const char* profile_level_id;
  bool plays;  // a decoder of this profile plays constrained baseline
};

class ProfileTest : public ::testing::TestWithParam<ProfileCase> {};

TEST_P(ProfileTest, AcceptsTheProfilesWhoseDecodersPlayConstrainedBaseline) {
  // With a single H.264 entry already in mode 1, the profile alone decides the outcome.
  const std::string offer =
      std::string("v=0\r\nm=video 9 UDP/TLS/RTP/SAVPF 100\r\n") + "a=rtpmap:100 H264/90000\r\n" +
      "a=fmtp:100 packetization-mode=1;profile-level-id=" + GetParam().profile_level_id + "\r\n";
  const auto h264 = FindH264(offer);
  EXPECT_EQ(h264.has_value(), GetParam().plays) << GetParam().profile_level_id;
  if (!h264) {
    EXPECT_TRUE(core::Is(h264.error(), ErrNoH264));
  }
}

// The six digits are three bytes: profile, constraint flags and level. For 58c01f the flags 0xc0
// set set0 and set1, which makes profile 0x58 playable, while 58001f has no flags and stays
// Extended. Levels vary among the accepted cases without changing the result.
INSTANTIATE_TEST_SUITE_P(
    Cases, ProfileTest,
    ::testing::Values(ProfileCase{"42e01f", true},   // constrained baseline
                      ProfileCase{"42c028", true},   // constrained baseline, set0 too
                      ProfileCase{"42001f", true},   // Baseline
                      ProfileCase{"428034", true},   // Baseline, set0
                      ProfileCase{"4d001f", true},   // Main
                      ProfileCase{"4d801f", true},   // constrained baseline as 0x4d
                      ProfileCase{"4d4028", true},   // Main, set1
                      ProfileCase{"58c01f", true},   // constrained baseline as 0x58
                      ProfileCase{"58801f", true},   // Baseline as 0x58
                      ProfileCase{"58001f", false},  // Extended
                      ProfileCase{"640c1f", false},  // constrained High
                      ProfileCase{"64001f", false},  // High
                      ProfileCase{"f4001f", false},  // High 4:4:4
                      ProfileCase{"42e0zz", false},  // not hexadecimal
                      ProfileCase{"42e0", false},    // too short
                      ProfileCase{"", false}));

TEST(GstSdpTest, FindsTheOfferedIdOfAHeaderExtension) {
  const std::string chromium = TestData("chromium_default.sdp");
  EXPECT_EQ(FindExtmap(chromium, 0, kPlayoutDelayUri), 5);
  EXPECT_EQ(FindExtmap(chromium, 1, kPlayoutDelayUri), std::nullopt);  // the data channel's
  EXPECT_EQ(FindExtmap(chromium, 9, kPlayoutDelayUri), std::nullopt);  // no such m-line
  struct Case {
    const char* line;
    std::optional<int> id;
  };
  const std::string uri(kPlayoutDelayUri);
  for (const Case c : {Case{"a=extmap:3/sendonly ", 3}, Case{"a=extmap:14 ", 14},
                       Case{"a=extmap:15 ", std::nullopt}, Case{"a=extmap:0 ", std::nullopt},
                       Case{"a=extmap:x ", std::nullopt}}) {
    SCOPED_TRACE(c.line);
    const std::string offer = "v=0\r\nm=video 9 UDP/TLS/RTP/SAVPF 100\r\n" + std::string(c.line) +
                              uri + "\r\na=extmap:2 urn:ietf:params:rtp-hdrext:toffset\r\n";
    EXPECT_EQ(FindExtmap(offer, 0, kPlayoutDelayUri), c.id);
  }
}

TEST(GstSdpTest, MediaLinesCarryMidUfragAndDirection) {
  // The video line's own ufrag must win over the session's, and a line without a direction
  // attribute gets the SDP default, sendrecv.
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

  // Only the direction changes here, so the refusal cannot come from the payload type. The message
  // must name the direction found.
  std::string inactive = good;
  inactive.replace(inactive.find("sendonly"), 8, "inactive");
  const auto refused = CheckAnswer(inactive, 0, 106);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(core::Is(refused.error(), ErrBadAnswer));
  EXPECT_NE(refused.error().Message().find("inactive"), std::string::npos);

  EXPECT_FALSE(CheckAnswer(good, 1, 106));  // no such m-line
}

TEST(GstSdpTest, CandidateAddresses) {
  // The address is the fifth space-separated field, after foundation, component, transport and
  // priority. A leading "a=" and a lower-case transport are accepted, a host name is returned as
  // written, and a line with only three fields gives no value.
  EXPECT_EQ(CandidateAddress("candidate:1 1 UDP 2015363327 192.168.1.20 51234 typ host"),
            "192.168.1.20");
  EXPECT_EQ(CandidateAddress("a=candidate:1 1 udp 1 4b8e-x.local 9 typ host"), "4b8e-x.local");
  EXPECT_FALSE(CandidateAddress("candidate:1 1 UDP"));
  // Numeric addresses become bytes in written order, 4 for IPv4 and 16 for IPv6; a host name gives
  // no value.
  EXPECT_EQ(AddressBytes("10.1.2.3"), (std::vector<std::uint8_t>{10, 1, 2, 3}));
  EXPECT_EQ(AddressBytes("::1")->size(), 16u);
  EXPECT_FALSE(AddressBytes("host.local"));
}

}  // namespace
}  // namespace ovrix::rtc::gst
