/*
 * Tests a network prefix, an address with a count of leading bits, from parsing through masking to
 * the Contains and Overlaps questions. Parsing keeps the host bits and Masked clears them, so two
 * spellings of one network are equal only after masking. Contains and Overlaps ignore host bits
 * but never match across IPv4 and IPv6. Parse reports bad text as an error, while From signals bad
 * arguments by returning an invalid prefix.
 */
#include "lanonly/prefix.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "test_util.h"

namespace ovrix::lanonly {
namespace {

using ::testing::StartsWith;

TEST(PrefixTest, ParsesAndMasks) {
  struct Case {
    std::string in;
    std::string text;    // as parsed, host bits kept
    std::string masked;  // host bits cleared
  };
  const Case cases[] = {
      {"10.0.0.0/8", "10.0.0.0/8", "10.0.0.0/8"},
      {"10.100.5.7/16", "10.100.5.7/16", "10.100.0.0/16"},
      {"172.31.255.255/12", "172.31.255.255/12", "172.16.0.0/12"},
      {"255.255.255.255/31", "255.255.255.255/31", "255.255.255.254/31"},
      {"192.168.1.1/32", "192.168.1.1/32", "192.168.1.1/32"},
      {"1.2.3.4/0", "1.2.3.4/0", "0.0.0.0/0"},
      {"FD12:3456::1/20", "fd12:3456::1/20", "fd12:3000::/20"},
      {"fc00::/7", "fc00::/7", "fc00::/7"},
      {"ffff:ffff::/9", "ffff:ffff::/9", "ff80::/9"},
      {"::1/128", "::1/128", "::1/128"},
      {"::/0", "::/0", "::/0"},
      {"::ffff:10.1.2.3/104", "::ffff:10.1.2.3/104", "::ffff:10.0.0.0/104"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    const Prefix prefix = MustPrefix(c.in);
    EXPECT_EQ(prefix.ToString(), c.text);
    const Prefix masked = prefix.Masked();
    EXPECT_EQ(masked.ToString(), c.masked);
    EXPECT_EQ(masked.Bits(), prefix.Bits());
    EXPECT_EQ(masked.Masked(), masked);
    EXPECT_EQ(MustPrefix(c.text), prefix);
  }
}

TEST(PrefixTest, RefusesMalformedText) {
  // The length must be plain decimal without sign, space or leading zero, and within the family's
  // 32 or 128 bits. A zone is refused here, whereas Prefix::From accepts a zoned address and drops
  // the zone.
  const std::string cases[] = {
      "10.0.0.0",     "10.0.0.0/",
      "/8",           "10.0.0/8",
      "10.0.0.0/33",  "::/129",
      "10.0.0.0/08",  "10.0.0.0/00",
      "10.0.0.0/+8",  "10.0.0.0/-1",
      "10.0.0.0/ 8",  "10.0.0.0/8 ",
      "10.0.0.0/0x8", "10.0.0.0/99999999999999999999",
      "10.0.0.0/8/8", "fe80::%eth0/64",
  };
  for (const std::string& text : cases) {
    SCOPED_TRACE(text);
    const core::Result<Prefix> prefix = Prefix::Parse(text);
    ASSERT_FALSE(prefix.has_value()) << prefix->ToString();
    EXPECT_THAT(prefix.error().Message(), StartsWith("ip prefix: "));
  }
}

TEST(PrefixTest, FromChecksLengthAndDropsZone) {
  EXPECT_FALSE(Prefix::From(MustAddr("10.0.0.0"), 33).IsValid());
  EXPECT_FALSE(Prefix::From(MustAddr("10.0.0.0"), -1).IsValid());
  EXPECT_FALSE(Prefix::From(MustAddr("::"), 129).IsValid());
  // A length of 0 is in range for a real address, but the invalid address has no family, so the
  // result is still invalid.
  EXPECT_FALSE(Prefix::From(Addr(), 0).IsValid());
  EXPECT_EQ(Prefix::From(MustAddr("::"), 128), MustPrefix("::/128"));

  const Prefix zoned = Prefix::From(MustAddr("fe80::1%eth0"), 64);
  EXPECT_EQ(zoned, MustPrefix("fe80::1/64"));
  EXPECT_TRUE(zoned.Address().Zone().empty());

  const Prefix none;
  EXPECT_FALSE(none.IsValid());
  // -1 keeps the invalid prefix apart from a /0, whose length is 0 and which matches its whole
  // family.
  EXPECT_EQ(none.Bits(), -1);
  EXPECT_FALSE(none.Masked().IsValid());
  EXPECT_FALSE(none.Contains(Addr()));
  EXPECT_FALSE(none.Overlaps(none));
  EXPECT_FALSE(none.Overlaps(MustPrefix("::/0")));
  EXPECT_EQ(none.ToString(), "invalid Prefix");
}

TEST(PrefixTest, ContainsStaysInsideBoundsAndFamily) {
  struct Case {
    std::string prefix;
    std::string addr;
    bool want;
  };
  const Case cases[] = {
      {"10.0.0.0/8", "10.0.0.0", true},
      {"10.0.0.0/8", "10.255.255.255", true},
      {"10.0.0.0/8", "11.0.0.0", false},
      {"10.0.0.0/8", "9.255.255.255", false},
      {"10.9.9.9/8", "10.1.2.3", true},  // host bits of the prefix do not matter
      {"172.16.0.0/12", "172.31.255.255", true},
      {"172.16.0.0/12", "172.32.0.0", false},
      {"172.16.0.0/12", "172.15.255.255", false},
      {"192.168.1.1/32", "192.168.1.1", true},
      {"192.168.1.1/32", "192.168.1.2", false},
      {"0.0.0.0/0", "255.255.255.255", true},
      {"0.0.0.0/0", "::", false},
      {"10.0.0.0/8", "::ffff:10.0.0.1", false},  // IPv6, however it is written
      {"::/0", "::ffff:10.0.0.1", true},
      {"::/0", "10.0.0.1", false},
      {"fc00::/7", "fdff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", true},
      {"fc00::/7", "fe00::", false},
      {"fc00::/7", "fbff::", false},
      {"fd00::/8", "fd00::1%eth0", false},  // zoned addresses: drop the zone first
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.prefix + " contains " + c.addr);
    EXPECT_EQ(MustPrefix(c.prefix).Contains(MustAddr(c.addr)), c.want);
  }
  EXPECT_FALSE(MustPrefix("::/0").Contains(Addr()));
}

TEST(PrefixTest, OverlapsIsSymmetricAndStaysInFamily) {
  struct Case {
    std::string a;
    std::string b;
    bool want;
  };
  const Case cases[] = {
      {"10.0.0.0/7", "10.0.0.0/8", true},
      {"10.0.0.0/8", "10.1.0.0/16", true},
      {"0.0.0.0/0", "192.168.0.0/16", true},
      {"172.0.0.0/12", "172.16.0.0/12", false},
      {"192.168.1.0/24", "192.168.2.0/24", false},
      {"192.168.1.0/24", "192.168.1.128/25", true},
      {"::/0", "fc00::/7", true},
      {"fe00::/7", "fc00::/7", false},
      {"::/0", "0.0.0.0/0", false},
      {"::ffff:10.0.0.0/104", "10.0.0.0/8", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.a + " overlaps " + c.b);
    // Asked in both orders, since an answer that looked only for the second prefix inside the
    // first would miss the wider one on the other side.
    EXPECT_EQ(MustPrefix(c.a).Overlaps(MustPrefix(c.b)), c.want);
    EXPECT_EQ(MustPrefix(c.b).Overlaps(MustPrefix(c.a)), c.want);
  }
}

}  // namespace
}  // namespace ovrix::lanonly
