// Edits of the SDP text the agent sends.
#ifndef OVRIX_SESSION_SDP_H_
#define OVRIX_SESSION_SDP_H_

#include <string>
#include <string_view>

namespace ovrix::session {

// The answer with every constrained-baseline H.264 profile (profile bytes
// 42 e0) announced at level 4.0: "profile-level-id=42e0XX" becomes
// "profile-level-id=42e028". Other profiles are left alone.
[[nodiscard]] std::string AnnounceLevel40(std::string_view sdp);

}  // namespace ovrix::session

#endif  // OVRIX_SESSION_SDP_H_
