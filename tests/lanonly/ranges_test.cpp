/*
 * Covers the allow list for LAN-only use: Parse turns text entries into Ranges, and Contains
 * decides whether an address falls in one of them. Parse trims entries, skips blank ones, and
 * accepts the rest only if each lies inside a private block. The first bad entry refuses the whole
 * list with a message that says why. Contains then compares after unmapping the address and
 * dropping its zone, which Prefix::Contains alone does not do.
 */
#include "lanonly/ranges.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "test_util.h"

namespace ovrix::lanonly {
namespace {

using ::testing::ElementsAreArray;
using ::testing::StartsWith;

// Shared by the link-local, wider and public messages below. The tests compare whole messages, so
// a change to the wording or order of the blocks has to be made here as well.
constexpr char kList[] =
    "10.0.0.0/8, 172.16.0.0/12, 192.168.0.0/16, carrier-grade NAT 100.64.0.0/10, or IPv6 "
    "unique local fc00::/7";

std::string notARange(const std::string& entry) {
  return entry + " is not a network range (use the form 10.100.0.0/16)";
}
std::string writeAsIPv4(const std::string& entry) {
  return entry + " is not a network range: write IPv4 ranges as IPv4";
}
std::string loopback(const std::string& entry) {
  return entry + " is loopback: it never reaches another machine";
}
std::string linkLocal(const std::string& entry) {
  return entry + " is link-local: use the network's private range instead (" + kList + ")";
}
std::string multicast(const std::string& entry) {
  return entry + " is multicast, not a network of machines";
}
std::string wider(const std::string& entry, const std::string& block) {
  return entry + " is wider than the private range " + block +
         " and takes in public addresses: LAN-only allows only private ranges (" + kList + ")";
}
std::string publicRange(const std::string& entry) {
  return entry + " is a public range: LAN-only allows only private ranges (" + kList + ")";
}
const std::string kNeedsOne = "LAN-only needs at least one allowed range, such as 10.100.0.0/16";

std::vector<std::string> texts(std::span<const Prefix> prefixes) {
  std::vector<std::string> out;
  for (const Prefix& p : prefixes)
    out.push_back(p.ToString());
  return out;
}

TEST(RangesTest, ParseAcceptsPrivateRangesAndRefusesTheRest) {
  struct Case {
    std::vector<std::string> entries;
    std::vector<std::string> want;  // the ranges, when accepted
    std::string error;              // the message, when refused
  };
  const Case cases[] = {
      // Accepted.
      {{"10.100.0.0/16"}, {"10.100.0.0/16"}, ""},
      {{" 192.168.1.0/24 ", ""}, {"192.168.1.0/24"}, ""},
      {{"10.1.2.3"}, {"10.1.2.3/32"}, ""},
      {{"10.100.5.7/16"}, {"10.100.0.0/16"}, ""},
      {{"fd12::/16"}, {"fd12::/16"}, ""},
      {{"100.64.0.0/10"}, {"100.64.0.0/10"}, ""},
      {{"10.0.0.0/8", "172.16.0.0/12", "192.168.0.0/16", "100.64.0.0/10", "fc00::/7"},
       {"10.0.0.0/8", "172.16.0.0/12", "192.168.0.0/16", "100.64.0.0/10", "fc00::/7"},
       ""},
      {{"\t172.31.0.0/16\r\n", "\u00a0FD00::1\u3000", "\n"}, {"172.31.0.0/16", "fd00::1/128"}, ""},
      // Nothing left.
      {{}, {}, kNeedsOne},
      {{" ", "\t\n", ""}, {}, kNeedsOne},
      // Wider than a private block: named after the first block it overlaps.
      {{"10.0.0.0/7"}, {}, wider("10.0.0.0/7", "10.0.0.0/8")},
      {{"0.0.0.0/0"}, {}, wider("0.0.0.0/0", "10.0.0.0/8")},
      {{"::/0"}, {}, wider("::/0", "fc00::/7")},
      {{"172.0.0.0/8"}, {}, wider("172.0.0.0/8", "172.16.0.0/12")},
      {{"192.0.0.0/8"}, {}, wider("192.0.0.0/8", "192.168.0.0/16")},
      {{"100.0.0.0/8"}, {}, wider("100.0.0.0/8", "100.64.0.0/10")},
      {{"fc00::/6"}, {}, wider("fc00::/6", "fc00::/7")},
      // Public.
      {{"8.8.8.0/24"}, {}, publicRange("8.8.8.0/24")},
      {{"  8.8.8.8  "}, {}, publicRange("8.8.8.8")},
      {{"100.128.0.0/10"}, {}, publicRange("100.128.0.0/10")},
      {{"172.32.0.0/12"}, {}, publicRange("172.32.0.0/12")},
      {{"2001:db8::/32"}, {}, publicRange("2001:db8::/32")},
      // Special addresses, judged before overlap.
      {{"127.0.0.0/8"}, {}, loopback("127.0.0.0/8")},
      {{"::1"}, {}, loopback("::1")},
      {{"169.254.0.0/16"}, {}, linkLocal("169.254.0.0/16")},
      {{"fe80::/10"}, {}, linkLocal("fe80::/10")},
      {{"224.0.0.0/4"}, {}, multicast("224.0.0.0/4")},
      {{"ff02::1"}, {}, multicast("ff02::1")},
      // Not a range at all.
      {{"fe80::1%eth0"}, {}, notARange("fe80::1%eth0")},
      {{"fd00::%eth0/64"}, {}, notARange("fd00::%eth0/64")},
      {{"10.0.0.0/33"}, {}, notARange("10.0.0.0/33")},
      {{"10.0.0.0 /8"}, {}, notARange("10.0.0.0 /8")},
      {{"router.lan"}, {}, notARange("router.lan")},
      {{"10.0.0.0/8,192.168.0.0/16"}, {}, notARange("10.0.0.0/8,192.168.0.0/16")},
      // IPv4 written as IPv6.
      {{"::ffff:10.0.0.0/104"}, {}, writeAsIPv4("::ffff:10.0.0.0/104")},
      {{"::ffff:192.168.1.1"}, {}, writeAsIPv4("::ffff:192.168.1.1")},
      // One bad entry refuses the whole list; the first one is reported.
      {{"10.100.0.0/16", "8.8.8.8"}, {}, publicRange("8.8.8.8")},
      {{"127.0.0.1", "8.8.8.8"}, {}, loopback("127.0.0.1")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.entries));
    const core::Result<Ranges> ranges = Parse(c.entries);
    if (c.error.empty()) {
      ASSERT_TRUE(ranges.has_value()) << ranges.error().Message();
      // The order counts too: accepted ranges must come back in the order of their entries, with
      // blank ones left out.
      EXPECT_THAT(texts(ranges->Prefixes()), ElementsAreArray(c.want));
    } else {
      ASSERT_FALSE(ranges.has_value()) << ::testing::PrintToString(texts(ranges->Prefixes()));
      EXPECT_EQ(ranges.error().Message(), c.error);
    }
  }
}

// The user-facing message gives only the expected form, so the exact reason, here a length of 33
// for IPv4, must survive as the error's single cause.
TEST(RangesTest, NotARangeKeepsTheParserReason) {
  const std::vector<std::string> entries{"10.0.0.0/33"};
  const core::Result<Ranges> ranges = Parse(entries);
  ASSERT_FALSE(ranges.has_value());
  // Has to be an assertion that ends the test, because the next line reads element 0.
  ASSERT_EQ(ranges.error().Causes().size(), 1u);
  EXPECT_THAT(ranges.error().Causes()[0].Message(), StartsWith("ip prefix: prefix length "));
}

TEST(RangesTest, ContainsUnmapsAndDropsTheZone) {
  const std::vector<std::string> entries{"192.168.0.0/16", "fd00::/8"};
  const core::Result<Ranges> ranges = Parse(entries);
  ASSERT_TRUE(ranges.has_value()) << ranges.error().Message();

  for (const char* text : {"192.168.1.20", "::ffff:192.168.1.20", "::ffff:192.168.1.20%eth0",
                           "fd00::1%eth0", "fdff:ffff::1"}) {
    EXPECT_TRUE(ranges->Contains(MustAddr(text))) << text;
  }
  for (const char* text :
       {"192.169.0.1", "10.0.0.1", "::c0a8:114", "fe00::1", "fc00::1", "::ffff:8.8.8.8"}) {
    EXPECT_FALSE(ranges->Contains(MustAddr(text))) << text;
  }
  EXPECT_FALSE(ranges->Contains(Addr()));

  const std::vector<std::uint8_t> four{192, 168, 0, 1};
  const std::vector<std::uint8_t> sixteen{0xfd, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  // The mapped bytes stay an IPv6 address after FromBytes, so this passes only because Contains
  // unmaps it first.
  const std::vector<std::uint8_t> mapped{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 192, 168, 0, 1};
  for (const auto& bytes : {four, sixteen, mapped}) {
    const core::Result<Addr> addr = Addr::FromBytes(bytes);
    ASSERT_TRUE(addr.has_value()) << addr.error().Message();
    EXPECT_TRUE(ranges->Contains(*addr)) << addr->ToString();
  }

  // A default-constructed Ranges holds no prefix and so refuses the address; an empty list does
  // not mean that everything is allowed.
  EXPECT_FALSE(Ranges().Contains(MustAddr("192.168.1.20")));
}

}  // namespace
}  // namespace ovrix::lanonly
