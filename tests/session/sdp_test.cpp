#include "session/sdp.h"

#include <gtest/gtest.h>

namespace ovrix::session {
namespace {

TEST(AnnounceLevel40Test, RewritesOnlyConstrainedBaseline) {
  const std::pair<const char*, const char*> cases[] = {
      {"a=fmtp:102 level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f\r\n",
       "a=fmtp:102 level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e028\r\n"},
      {"profile-level-id=42e0AB;x=1 profile-level-id=42e028",
       "profile-level-id=42e028;x=1 profile-level-id=42e028"},
      {"a=fmtp:104 profile-level-id=42001f\r\n", "a=fmtp:104 profile-level-id=42001f\r\n"},
      {"a=fmtp:106 profile-level-id=640c1f\r\n", "a=fmtp:106 profile-level-id=640c1f\r\n"},
      {"profile-level-id=42e0", "profile-level-id=42e0"},
  };
  for (const auto& [in, want] : cases)
    EXPECT_EQ(AnnounceLevel40(in), want) << in;
}

}  // namespace
}  // namespace ovrix::session
