// The viewer's ICE servers as webrtcbin is given them.
#include "rtc/gst_ice_servers.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace ovrix::rtc::gst {
namespace {

using ::testing::ElementsAre;

struct ServersCase {
  const char* name;
  std::vector<IceServer> servers;
  std::string stun;
  std::vector<std::string> turn;
  std::vector<std::string> unused;
};

class IceServersTest : public ::testing::TestWithParam<ServersCase> {};

TEST_P(IceServersTest, BuildsWhatWebrtcbinTakes) {
  const GstIceServers got = GstIceServerURIs(GetParam().servers);
  EXPECT_EQ(got.stun, GetParam().stun);
  EXPECT_EQ(got.turn, GetParam().turn);
  EXPECT_EQ(got.unused, GetParam().unused);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, IceServersTest,
    ::testing::Values(
        ServersCase{"FirstStunWins",
                    {{{"stun:a.example:3478", "stun:b.example:19302"}, "", ""}},
                    "stun://a.example:3478",
                    {},
                    {"stun:b.example:19302: only one STUN server is used"}},
        ServersCase{"StunsIsSaidAndSkipped",
                    {{{"stuns:a.example:5349"}, "", ""}, {{"stun:b.example"}, "", ""}},
                    "stun://b.example",
                    {},
                    {"stuns:a.example:5349: STUN over TLS is not supported"}},
        ServersCase{"TurnLoginIsPercentEncoded",
                    {{{"turn:t.example:3478?transport=udp", "turns:t.example:5349"},
                      "1700000000:ann",
                      "q/Lz+8x@Yk=="}},
                    "",
                    {"turn://1700000000%3Aann:q%2FLz%2B8x%40Yk%3D%3D@t.example:3478?transport=udp",
                     "turns://1700000000%3Aann:q%2FLz%2B8x%40Yk%3D%3D@t.example:5349"},
                    {}},
        ServersCase{"TurnWithoutLoginOrAddress",
                    {{{"turn:t.example"}, "", ""}, {{"turn:u@t.example", "turn:"}, "u", "p"}},
                    "",
                    {},
                    {"turn:t.example: no TURN login", "turn:u@t.example: not a TURN address",
                     "turn:: not a TURN address"}},
        ServersCase{"OtherSchemes",
                    {{{"http://a.example", "nonsense"}, "", ""}},
                    "",
                    {},
                    {"http://a.example: unknown scheme", "nonsense: unknown scheme"}}),
    [](const ::testing::TestParamInfo<ServersCase>& p) { return std::string(p.param.name); });

}  // namespace
}  // namespace ovrix::rtc::gst
