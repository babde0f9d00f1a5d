/*
 * Pins down how an IP address value is read, printed, compared and classified. Text goes through
 * Addr::Parse and raw bytes through FromBytes, From4 or From16, and addresses built in these ways
 * must be equal when they mean the same bytes in the same family. An IPv4 address and its ::ffff:
 * form stay different values until Unmap is called, although the class checks treat them alike. A
 * zone is part of the value, so it counts in comparisons until WithoutZone or the unmapping of a
 * mapped address removes it.
 */
#include "lanonly/addr.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "test_util.h"

namespace ovrix::lanonly {
namespace {

using ::testing::StartsWith;

TEST(AddrTest, ParsesStandardFormsAndPrintsCanonicalText) {
  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"0.0.0.0", "0.0.0.0"},
      {"255.255.255.255", "255.255.255.255"},
      {"192.168.1.20", "192.168.1.20"},
      {"::", "::"},
      {"0:0:0:0:0:0:0:0", "::"},
      {"::1", "::1"},
      {"1::", "1::"},
      {"2001:DB8::A", "2001:db8::a"},
      {"2001:0db8:0000:0000:0000:0000:0000:0001", "2001:db8::1"},
      {"2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1"},  // one zero group stays
      {"2001:db8:0:0:1:0:0:1", "2001:db8::1:0:0:1"},     // the first of equal runs
      {"1:0:0:2:0:0:0:3", "1:0:0:2::3"},                 // the longest run
      {"1:2:3:4:5:6:7::", "1:2:3:4:5:6:7:0"},
      {"::2:3:4:5:6:7:8", "0:2:3:4:5:6:7:8"},
      {"1:2:3:4:5:6:7:8", "1:2:3:4:5:6:7:8"},
      {"::ffff:1.2.3.4", "::ffff:1.2.3.4"},
      {"::FFFF:0102:0304", "::ffff:1.2.3.4"},
      {"::ffff:1:2", "::ffff:0.1.0.2"},
      {"::1.2.3.4", "::102:304"},  // only ::ffff: keeps the dotted tail
      {"1:2:3:4:5:6:1.2.3.4", "1:2:3:4:5:6:102:304"},
      {"64:ff9b::192.0.2.33", "64:ff9b::c000:221"},
      {"fe80::1%eth0", "fe80::1%eth0"},
      {"FE80::1%Eth0", "fe80::1%Eth0"},  // the zone keeps its case
      {"::ffff:10.0.0.1%7", "::ffff:10.0.0.1%7"},
      {"fe80::1%a%b/c", "fe80::1%a%b/c"},  // the zone is everything after the first "%"
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    const Addr addr = MustAddr(c.in);
    EXPECT_EQ(addr.ToString(), c.want);
    // Reading the canonical text back must give the same value, which shows that printing loses
    // neither bits nor zone.
    EXPECT_EQ(MustAddr(c.want), addr);
  }
}

TEST(AddrTest, RefusesMalformedText) {
  // The entries are std::string and not char pointers because one of them ends in a NUL that must
  // count as part of the text. The number with twenty digits is larger than 64 bits can hold, so a
  // parser that wrapped around could mistake it for a small one.
  const std::string cases[] = {
      "",
      "localhost",
      "1.2.3",
      "1.2.3.4.5",
      "1..2.3",
      "1.2.3.",
      ".1.2.3",
      "01.2.3.4",
      "1.2.3.00",
      "256.1.1.1",
      "1.2.3.1000",
      "1.2.3.99999999999999999999",
      "1.2.3.-4",
      "+1.2.3.4",
      " 1.2.3.4",
      "1.2.3.4\n",
      std::string("1.2.3.4\0", 8),
      "1.2.3.4%eth0",
      "%eth0",
      "fe80::1%",
      ":",
      ":::",
      ":1::",
      "1:",
      "1:::2",
      "1::2::3",
      "12345::",
      "g::",
      "::1 ",
      "1:2:3:4:5:6:7",
      "1:2:3:4:5:6:7:8:9",
      "1:2:3:4:5:6:7::8",  // "::" standing for no group
      "1:2:3:4:5:6:7:8::",
      "::1.2.3",
      "::ffff:1.2.3.04",
      "1:2:3:4:5:6:7:1.2.3.4",  // the IPv4 tail past the last 32 bits
      "1:2:3:4:5:1.2.3.4",      // ... or short of them
      "1:2:3:4:5:6:7::1.2.3.4",
      "1:2:3:4:5:6::1.2.3.4",  // "::" standing for no group
      "::1.2.3.4:5",
      "1.2.3.4::",
  };
  for (const std::string& text : cases) {
    SCOPED_TRACE(text);
    const core::Result<Addr> addr = Addr::Parse(text);
    // The assertion has to stop the test here, because error() below is meaningful only for a
    // failed parse. The streamed address is evaluated only when the assertion fails.
    ASSERT_FALSE(addr.has_value()) << addr->ToString();
    EXPECT_THAT(addr.error().Message(), StartsWith("ip address: "));
  }
}

TEST(AddrTest, Classes) {
  struct Case {
    std::string text;
    bool is4;
    bool is4in6;
    bool loopback;
    bool link_local;
    bool multicast;
  };
  const Case cases[] = {
      {"10.0.0.1", true, false, false, false, false},
      {"127.0.0.1", true, false, true, false, false},
      {"127.255.255.255", true, false, true, false, false},
      {"128.0.0.1", true, false, false, false, false},
      {"169.254.0.1", true, false, false, true, false},
      {"169.253.255.255", true, false, false, false, false},
      {"169.255.0.0", true, false, false, false, false},
      {"224.0.0.1", true, false, false, false, true},
      {"239.255.255.255", true, false, false, false, true},
      {"223.255.255.255", true, false, false, false, false},
      {"240.0.0.1", true, false, false, false, false},
      {"::1", false, false, true, false, false},
      {"::", false, false, false, false, false},
      {"::2", false, false, false, false, false},
      {"fe80::1%eth0", false, false, false, true, false},
      {"febf:ffff::1", false, false, false, true, false},
      {"fec0::1", false, false, false, false, false},
      {"ff02::1", false, false, false, false, true},
      {"fe00::", false, false, false, false, false},
      // A mapped address is judged as the IPv4 address it carries.
      {"::ffff:127.0.0.1", false, true, true, false, false},
      {"::ffff:169.254.1.1", false, true, false, true, false},
      {"::ffff:224.0.0.1", false, true, false, false, true},
      {"::1:ffff:1:2", false, false, false, false, false},  // ::ffff:0:0/96 only
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const Addr addr = MustAddr(c.text);
    EXPECT_TRUE(addr.IsValid());
    EXPECT_EQ(addr.Is4(), c.is4);
    // A valid address belongs to exactly one family. A mapped address counts as IPv6 with 128
    // bits, even though its class comes from the IPv4 part.
    EXPECT_EQ(addr.Is6(), !c.is4);
    EXPECT_EQ(addr.BitLen(), c.is4 ? 32 : 128);
    EXPECT_EQ(addr.Is4In6(), c.is4in6);
    EXPECT_EQ(addr.IsLoopback(), c.loopback);
    EXPECT_EQ(addr.IsLinkLocalUnicast(), c.link_local);
    EXPECT_EQ(addr.IsMulticast(), c.multicast);
  }
}

TEST(AddrTest, UnmapAndWithoutZone) {
  const Addr mapped = MustAddr("::ffff:192.168.1.20%eth0");
  const Addr plain = MustAddr("192.168.1.20");
  EXPECT_EQ(mapped.Zone(), "eth0");
  EXPECT_EQ(mapped.Unmap(), plain);        // the zone goes too
  EXPECT_NE(mapped.WithoutZone(), plain);  // an IPv4 address and its IPv6 form differ
  EXPECT_EQ(mapped.WithoutZone(), MustAddr("::ffff:192.168.1.20"));

  EXPECT_EQ(plain.Unmap(), plain);
  // Unmap leaves an IPv6 address that is not mapped as it is, and here the zone stays too.
  EXPECT_EQ(MustAddr("fd00::1%eth0").Unmap(), MustAddr("fd00::1%eth0"));
  EXPECT_EQ(MustAddr("fe80::1%eth0").WithoutZone(), MustAddr("fe80::1"));
  EXPECT_NE(MustAddr("fe80::1%eth0"), MustAddr("fe80::1%eth1"));
  EXPECT_NE(MustAddr("fe80::1%eth0"), MustAddr("fe80::1"));
}

TEST(AddrTest, FromRawBytes) {
  const std::vector<std::uint8_t> four{192, 168, 1, 20};
  const core::Result<Addr> v4 = Addr::FromBytes(four);
  ASSERT_TRUE(v4.has_value()) << v4.error().Message();
  EXPECT_EQ(*v4, MustAddr("192.168.1.20"));
  // Bytes() is called twice to build one iterator pair, so both calls must refer to the same
  // storage inside the address.
  EXPECT_EQ(std::vector<std::uint8_t>(v4->Bytes().begin(), v4->Bytes().end()), four);

  std::vector<std::uint8_t> sixteen(16, 0);
  sixteen[0] = 0xfd;
  sixteen[15] = 1;
  const core::Result<Addr> v6 = Addr::FromBytes(sixteen);
  ASSERT_TRUE(v6.has_value()) << v6.error().Message();
  EXPECT_EQ(*v6, MustAddr("fd00::1"));
  EXPECT_EQ(std::vector<std::uint8_t>(v6->Bytes().begin(), v6->Bytes().end()), sixteen);

  // 16 bytes stay IPv6 even when they carry an IPv4 address.
  const Addr mapped = Addr::From16({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 192, 168, 1, 20});
  EXPECT_EQ(mapped, MustAddr("::ffff:192.168.1.20"));
  EXPECT_EQ(Addr::From4({192, 168, 1, 20}), *v4);

  // The length alone picks the family, so lengths other than 4 and 16 are errors, including 0,
  // which does not quietly become the invalid address.
  for (const std::size_t size : {0u, 1u, 3u, 5u, 8u, 15u, 17u, 32u}) {
    const std::vector<std::uint8_t> bytes(size, 1);
    const core::Result<Addr> addr = Addr::FromBytes(bytes);
    ASSERT_FALSE(addr.has_value()) << size << " bytes: " << addr->ToString();
    EXPECT_EQ(addr.error().Message(), fmt::format("ip address: {} bytes, want 4 or 16", size));
  }
}

TEST(AddrTest, InvalidAddress) {
  const Addr none;
  EXPECT_FALSE(none.IsValid());
  EXPECT_FALSE(none.Is4() || none.Is6() || none.Is4In6());
  EXPECT_FALSE(none.IsLoopback() || none.IsLinkLocalUnicast() || none.IsMulticast());
  EXPECT_EQ(none.BitLen(), 0);
  EXPECT_TRUE(none.Bytes().empty());
  EXPECT_EQ(none.ToString(), "invalid IP");
  EXPECT_NE(none, MustAddr("::"));
  EXPECT_NE(none, MustAddr("0.0.0.0"));
}

}  // namespace
}  // namespace ovrix::lanonly
