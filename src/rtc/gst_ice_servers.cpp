/*
 * Splits each URL at its first colon and files it by scheme as the STUN address, a TURN address or
 * an unused entry with its reason. Every URL ends up in one of the three.
 */
#include "rtc/gst_ice_servers.h"

#include <fmt/format.h>

#include <string_view>

#include "core/url.h"

namespace ovrix::rtc::gst {
namespace {

// The host, port and query after "<scheme>:", as a URI's authority needs
// them: nothing that would end the authority early or start a login.
bool PlainAddress(std::string_view rest) {
  if (rest.empty() || rest.starts_with("//")) return false;
  for (const char c : rest) {
    // Bytes above 0x7f fail on either kind of platform: as signed chars they are below 0x21, as
    // unsigned ones above 0x7e.
    if (c == '@' || c == '/' || c == '#' || c == ' ' || c < 0x21 || c > 0x7e) return false;
  }
  return true;
}

}  // namespace

GstIceServers GstIceServerURIs(const std::vector<IceServer>& servers) {
  GstIceServers out;
  for (const IceServer& server : servers) {
    for (const std::string& url : server.urls) {
      const auto colon = url.find(':');
      // Without a colon the scheme is empty and the URL ends as an unknown scheme.
      const std::string_view scheme =
          colon == std::string::npos ? std::string_view() : std::string_view(url).substr(0, colon);
      const std::string_view rest =
          colon == std::string::npos ? std::string_view() : std::string_view(url).substr(colon + 1);
      if (scheme == "stun") {
        // The address is checked before the slot, so a malformed URL does not use up the one STUN
        // place.
        if (!PlainAddress(rest)) {
          out.unused.push_back(url + ": not a STUN address");
        } else if (!out.stun.empty()) {
          out.unused.push_back(url + ": only one STUN server is used");
        } else {
          out.stun = "stun://" + std::string(rest);
        }
      } else if (scheme == "stuns") {
        out.unused.push_back(url + ": STUN over TLS is not supported");
      } else if (scheme == "turn" || scheme == "turns") {
        if (!PlainAddress(rest)) {
          out.unused.push_back(url + ": not a TURN address");
        } else if (server.username.empty() || server.credential.empty()) {
          out.unused.push_back(url + ": no TURN login");
        } else {
          // User "17:ab" with credential "p/q" gives "17%3Aab:p%2Fq" before the "@", so the only
          // bare colon there is the one between the two.
          out.turn.push_back(fmt::format("{}://{}:{}@{}", scheme,
                                         core::PercentEncode(server.username),
                                         core::PercentEncode(server.credential), rest));
        }
      } else {
        out.unused.push_back(url + ": unknown scheme");
      }
    }
  }
  return out;
}

}  // namespace ovrix::rtc::gst
