#include "session/lan.h"

#include <gtest/gtest.h>

namespace ovrix::session {
namespace {

TEST(ParseCandidateTest, ReadsAddressAndType) {
  const auto c =
      ParseCandidate("a=candidate:1 1 udp 2122260223 192.168.1.20 54321 typ host generation 0");
  ASSERT_TRUE(c.has_value()) << c.error().Message();
  EXPECT_EQ(c->address.ToString(), "192.168.1.20");
  EXPECT_EQ(c->type, "host");

  const auto mdns = ParseCandidate("candidate:1 1 udp 1 abc.local 5 typ host");
  ASSERT_FALSE(mdns.has_value());
  EXPECT_TRUE(mdns.error().Message().starts_with(R"(candidate address "abc.local": )"));
  for (const char* bad : {"", "candidate:1 1 udp 1 10.0.0.1 5", "1 1 udp 1 10.0.0.1 5 type host"}) {
    const auto r = ParseCandidate(bad);
    ASSERT_FALSE(r.has_value()) << bad;
    EXPECT_EQ(r.error().Message(), "not a candidate");
  }
}

TEST(LANPolicyTest, AllowsOnlyTheRanges) {
  const LANPolicy policy({"192.168.0.0/16"}, nullptr, nullptr);
  EXPECT_TRUE(policy.usable());
  EXPECT_TRUE(policy.candidateOK("candidate:1 1 udp 1 192.168.1.20 5 typ host"));
  EXPECT_FALSE(policy.candidateOK("candidate:1 1 udp 1 203.0.113.5 5 typ srflx"));
  EXPECT_FALSE(policy.candidateOK("candidate:1 1 udp 1 abc.local 5 typ host"));
  const std::uint8_t mapped[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 192, 168, 1, 20};
  EXPECT_TRUE(policy.okIP(mapped, true));
  const std::uint8_t odd[5] = {192, 168, 1, 20, 0};
  EXPECT_FALSE(policy.okIP(odd, true));

  const LANPolicy none({"8.8.8.8"}, nullptr, nullptr);  // refused list: nothing allowed
  EXPECT_FALSE(none.usable());
  EXPECT_FALSE(none.candidateOK("candidate:1 1 udp 1 192.168.1.20 5 typ host"));

  const LANPolicy custom({"10.0.0.0/8"}, nullptr, [](const lanonly::Addr&) { return true; });
  EXPECT_TRUE(custom.pairAllowed(lanonly::Addr::Parse("203.0.113.5").value()));
}

}  // namespace
}  // namespace ovrix::session
