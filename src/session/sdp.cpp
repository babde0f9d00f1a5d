/*
 * Rewrites H.264 levels in SDP text with one regular expression.
 */
#include "session/sdp.h"

#include <regex>

namespace ovrix::session {

std::string AnnounceLevel40(std::string_view sdp) {
  static const std::regex kConstrainedBaseline("(profile-level-id=)42e0[0-9a-fA-F]{2}");
  // The group is written with two digits because "$142e028" could be read as group 14 followed by
  // "2e028".
  return std::regex_replace(std::string(sdp), kConstrainedBaseline, "$0142e028");
}

}  // namespace ovrix::session
