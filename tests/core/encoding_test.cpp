#include "core/encoding.h"

#include <gtest/gtest.h>

#include <string>

namespace ovrix::core {
namespace {

std::string AsText(const Bytes& b) {
  return {b.begin(), b.end()};
}

TEST(Base64Test, RFC4648Vectors) {
  // RFC 4648 section 10, both alphabets.
  const std::pair<std::string, std::string> vectors[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
  };
  for (const auto& [plain, encoded] : vectors) {
    EXPECT_EQ(Base64Encode(AsBytes(plain)), encoded);
    EXPECT_EQ(AsText(Base64Decode(encoded).value()), plain);
    std::string raw = encoded.substr(0, encoded.find('='));
    EXPECT_EQ(Base64URLEncode(AsBytes(plain)), raw);
    EXPECT_EQ(AsText(Base64URLDecode(raw).value()), plain);
  }
  EXPECT_EQ(Base64Encode(Bytes{0xfb, 0xff}), "+/8=");
  EXPECT_EQ(Base64URLEncode(Bytes{0xfb, 0xff}), "-_8");
}

TEST(Base64Test, RefusesMalformedText) {
  for (const char* bad :
       {"Zg", "Zg=", "Zg===", "Z===", "Zm9v=", "Zm 9v", "-_8=", "Zg==Zg==", "=Zg="}) {
    EXPECT_FALSE(Base64Decode(bad).has_value()) << bad;
  }
  for (const char* bad : {"Zg==", "+/8", "Z", "Zm9vY", "Zm 9", "Zm9v\n"}) {
    EXPECT_FALSE(Base64URLDecode(bad).has_value()) << bad;
  }
}

TEST(HexTest, EncodesLowerAndDecodesEitherCase) {
  EXPECT_EQ(HexEncode(Bytes{0x00, 0xab, 0xff}), "00abff");
  EXPECT_EQ(HexDecode("00AbfF").value(), (Bytes{0x00, 0xab, 0xff}));
  EXPECT_FALSE(HexDecode("abc").has_value());
  EXPECT_FALSE(HexDecode("0g").has_value());
}

}  // namespace
}  // namespace ovrix::core
