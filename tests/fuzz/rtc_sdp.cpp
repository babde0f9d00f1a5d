// Fuzzes what the WebRTC layer reads from the viewer's text: session
// descriptions (m-lines, the H.264 choice, the answer check), candidate
// lines, and the ICE server list from the signalling server. The first byte
// picks the reader; the rest is the text.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "rtc/gst_ice_servers.h"
#include "rtc/gst_sdp.h"

namespace {

using namespace ovrix;

void Sdp(std::string_view text) {
  const auto lines = rtc::gst::ParseMediaLines(text);
  const auto h264 = rtc::gst::FindH264(text);
  if (h264) {
    // What was chosen is a video m-line's payload type that RTP can carry.
    if (h264->mline >= lines.size() || lines[h264->mline].kind != "video") __builtin_trap();
    if (h264->payload_type < 0 || h264->payload_type > 127) __builtin_trap();
    (void)rtc::gst::CheckAnswer(text, h264->mline, h264->payload_type);
  } else if (!core::Is(h264.error(), rtc::gst::ErrNoH264)) {
    __builtin_trap();
  }
}

// Fields separated by newlines: urls..., then the user name and credential.
void IceServers(std::string_view text) {
  rtc::IceServer server;
  std::vector<std::string> fields;
  while (true) {
    const auto at = text.find('\n');
    fields.emplace_back(text.substr(0, at));
    if (at == std::string_view::npos) break;
    text.remove_prefix(at + 1);
  }
  server.credential = fields.back();
  fields.pop_back();
  if (!fields.empty()) {
    server.username = fields.back();
    fields.pop_back();
  }
  server.urls = fields;
  const auto built = rtc::gst::GstIceServerURIs({server});
  for (const std::string& turn : built.turn) {
    // The login is one user, one ":", one credential, all percent-encoded,
    // ended by the one "@".
    const auto start = turn.find("://");
    const auto end = turn.find('@');
    if (start == std::string::npos || end == std::string::npos || end < start) __builtin_trap();
    if (turn.find('@', end + 1) != std::string::npos) __builtin_trap();
    const std::string_view login = std::string_view(turn).substr(start + 3, end - start - 3);
    if (login.find(':') == std::string_view::npos || login.find(':') != login.rfind(':') ||
        login.find('/') != std::string_view::npos) {
      __builtin_trap();
    }
  }
  if (!built.stun.empty() && !built.stun.starts_with("stun://")) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  switch (data[0] % 3) {
    case 0:
      Sdp(text);
      break;
    case 1:
      (void)rtc::gst::CandidateAddress(text);
      break;
    default:
      IceServers(text);
      break;
  }
  return 0;
}
