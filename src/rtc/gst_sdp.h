// What the webrtcbin layer reads from session descriptions as text: the
// viewer's H.264 payload type, the m-line identifiers, the ICE user fragment,
// the checks on the answer webrtcbin produced, and candidate addresses.
//
// Pure functions of their arguments; any thread.
#ifndef OVRIX_RTC_GST_SDP_H_
#define OVRIX_RTC_GST_SDP_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace ovrix::rtc::gst {

// The offer has no video m-line with H.264 in packetization mode 1 and a
// profile whose decoder plays our constrained-baseline stream: the caller
// should end the session, the viewer cannot show our video.
inline const core::Error& ErrNoH264 =
    core::Sentinel("rtc: the offer has no H.264 with packetization-mode=1 and a matching profile");

// The answer webrtcbin made does not send our H.264: the caller should end the
// session (a retry with the same offer gives the same answer).
inline const core::Error& ErrBadAnswer = core::Sentinel("rtc: the answer does not send H.264");

// One m-line of a description.
struct MediaLine {
  std::string kind;                // "video", "audio", "application"
  std::string mid;                 // empty when the line has none
  std::string ice_ufrag;           // the line's own, else the session's
  std::string direction;           // "sendrecv" when the line says nothing
  std::vector<std::string> lines;  // the attribute lines, without "a="
};

// The m-lines in order.
[[nodiscard]] std::vector<MediaLine> ParseMediaLines(std::string_view sdp);

// The viewer's H.264 choice for our video.
struct H264Offer {
  std::size_t mline = 0;
  int payload_type = 0;
};

// The first video m-line's H.264 payload type with packetization-mode=1 whose
// profile-level-id plays our constrained-baseline stream: the first that names
// the constrained-baseline sub-profile (0x42 with constraint_set1, 0x4d with
// constraint_set0, 0x58 with both), else the first Baseline (0x42, 0x58 with
// constraint_set0) or Main (0x4d) one; ErrNoH264 when there is none.
[[nodiscard]] core::Result<H264Offer> FindH264(std::string_view offer_sdp);

// The RTP header extension that asks the viewer to show each picture at
// once, without a playout delay (min and max 0).
inline constexpr std::string_view kPlayoutDelayUri =
    "http://www.webrtc.org/experiments/rtp-hdrext/playout-delay";

// The id that m-line `mline` of the offer gives the header extension `uri`
// ("a=extmap:ID[/direction] URI"), when it offers it with an id of 1 to 14
// (the one-byte form); nullopt otherwise.
[[nodiscard]] std::optional<int> FindExtmap(std::string_view offer_sdp, std::size_t mline,
                                            std::string_view uri);

// Checks that m-line `mline` of the answer sends (sendonly or sendrecv) and
// maps `payload_type` to H264/90000; ErrBadAnswer, with the reason, otherwise.
[[nodiscard]] core::Status CheckAnswer(std::string_view answer_sdp, std::size_t mline,
                                       int payload_type);

// The connection address of a "candidate:..." line (with or without "a=").
[[nodiscard]] std::optional<std::string> CandidateAddress(std::string_view candidate);

// 4 or 16 raw bytes of a numeric IPv4/IPv6 address; nullopt for names.
[[nodiscard]] std::optional<std::vector<std::uint8_t>> AddressBytes(const std::string& address);

}  // namespace ovrix::rtc::gst

#endif  // OVRIX_RTC_GST_SDP_H_
