// The viewer's ICE servers as webrtcbin takes them: one STUN server as a
// "stun://" address, TURN servers as "turn://" or "turns://" addresses with
// the login inside, and what cannot be used, with the reason.
//
// Pure function of its argument; any thread.
#ifndef OVRIX_RTC_GST_ICE_SERVERS_H_
#define OVRIX_RTC_GST_ICE_SERVERS_H_

#include <string>
#include <vector>

#include "rtc/rtc.h"

namespace ovrix::rtc::gst {

struct GstIceServers {
  std::string stun;                 // empty: none
  std::vector<std::string> turn;    // in the order given
  std::vector<std::string> unused;  // "<url>: <reason>", for the log
};

// webrtcbin has room for one STUN server: the first usable one is taken.
// TURN user names and credentials are percent-encoded (RFC 3986 userinfo),
// so ":" in a time-limited user name and "/", "+", "@", "=" in a base64
// credential arrive as they were given.
[[nodiscard]] GstIceServers GstIceServerURIs(const std::vector<IceServer>& servers);

}  // namespace ovrix::rtc::gst

#endif  // OVRIX_RTC_GST_ICE_SERVERS_H_
