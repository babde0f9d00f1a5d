/*
 * Checks the JSON forms of Assertion and SignedTrust and the normal form of certificate-style
 * fingerprints. Both parsers fill an object passed by the caller and return a status, and a failed
 * parse must leave that object untouched. An assertion's byte fields use URL-safe base64 without
 * padding, while the signed document beside them requires padding.
 */
#include "passkey/passkey.h"

#include <gtest/gtest.h>

#include <string>

namespace ovrix::passkey {
namespace {

// Fills a target before parsing. None of the inputs decodes to 9, so a field that was overwritten
// or left behind shows up in the comparison.
const Assertion kKept{{9}, {9}, {9}, {9}};

TEST(AssertionJSONTest, WritesURLSafeBase64WithoutPadding) {
  // The bytes are chosen to need the two characters that differ between alphabets: fb ff is "+/8="
  // in standard base64 and "-_8" here.
  const Assertion a{{0xfb, 0xff}, {0x01, 0x02, 0x03}, {'{', '}'}, {0xff, 0xee, 0xdd, 0xcc}};
  EXPECT_EQ(ToJSON(a), R"({"id":"-_8","authData":"AQID","clientData":"e30","sig":"_-7dzA"})");
  Assertion back = kKept;
  ASSERT_TRUE(ParseAssertion(ToJSON(a), back).has_value());
  EXPECT_EQ(back, a);
}

TEST(AssertionJSONTest, ReadingIsAllOrNothing) {
  struct Case {
    const char* text;
    const char* error;
  };
  // The offset is that of the first bad character: the padding in "AQ=" is at 2 and the plus in
  // "A+" at 1. A lone "A" carries six bits, too few for a byte, and is reported at 0.
  const Case cases[] = {
      {R"({"id":"AQ","authData":"AQ","clientData":"AQ","sig":"AQ="})",
       "passkey: assertion: base64: invalid data at offset 2"},
      {R"({"id":"AQ","authData":"A+","clientData":"AQ","sig":"AQ"})",
       "passkey: assertion: base64: invalid data at offset 1"},
      {R"({"id":"AQ","authData":"AQ","clientData":"A","sig":"AQ"})",
       "passkey: assertion: base64: invalid data at offset 0"},
      {R"({"id":5})", R"(assertion: "id": an integer where a text belongs)"},
      {R"("text")", "assertion: a text where an object belongs"},
      {R"({"id":)", "assertion: not valid JSON"},
  };
  for (const Case& c : cases) {
    Assertion target = kKept;
    const core::Status s = ParseAssertion(c.text, target);
    ASSERT_FALSE(s.has_value()) << c.text;
    EXPECT_EQ(s.error().Message(), c.error);
    EXPECT_EQ(target, kKept) << c.text;
  }

  // Absent keys are empty byte strings; any letter case is read.
  Assertion target = kKept;
  // The missing keys must clear the 9s already in the target, not keep them.
  ASSERT_TRUE(ParseAssertion(R"({"ID":"AQ","SIG":"Ag"})", target).has_value());
  EXPECT_EQ(target, (Assertion{{1}, {}, {}, {2}}));
}

TEST(SignedTrustJSONTest, RoundTripsAndRefusesBadDoc) {
  const SignedTrust t{{'d', 'o', 'c'}, {{1}, {2}, {3}, {4}}};
  EXPECT_EQ(ToJSON(t),
            R"({"doc":"ZG9j","by":{"id":"AQ","authData":"Ag","clientData":"Aw","sig":"BA"}})");
  SignedTrust back;
  ASSERT_TRUE(ParseSignedTrust(ToJSON(t), back).has_value());
  EXPECT_EQ(back, t);

  SignedTrust kept = t;
  const core::Status bad = ParseSignedTrust(R"({"doc":"ZG9j","by":{"sig":"BA="}})", kept);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Message(),
            "signed trust: \"by\": passkey: assertion: base64: invalid data at offset 2");
  EXPECT_EQ(kept, t);
  // "doc" is three bytes and encodes to "ZG9j" with no padding, so only a shorter text such as
  // "ZG9" can show that the document's padding is required.
  EXPECT_FALSE(ParseSignedTrust(R"({"doc":"ZG9"})", kept).has_value());  // missing padding
}

TEST(NormalizeFingerprintTest, Table) {
  const std::string hex32 =
      "ab:cd:ef:01:23:45:67:89:ab:cd:ef:01:23:45:67:89:"
      "ab:cd:ef:01:23:45:67:89:ab:cd:ef:01:23:45:67:89";
  const std::string upper32 =
      "AB:CD:EF:01:23:45:67:89:AB:CD:EF:01:23:45:67:89:"
      "AB:CD:EF:01:23:45:67:89:AB:CD:EF:01:23:45:67:89";
  struct Case {
    std::string in;
    std::string want;  // the normal form, or the error text
    bool ok;
  };
  // The normal form has a lower-case algorithm and upper-case hex. hex32.substr(3) drops one pair
  // and its colon, leaving 31 bytes, and "a" + hex32.substr(2) makes the first byte a single
  // digit. In the last row the count is still 32, so only the order of the two bad bytes decides
  // the error.
  const Case cases[] = {
      {"SHA-256 " + hex32, "sha-256 " + upper32, true},
      {"sha-256 " + upper32, "sha-256 " + upper32, true},
      {"sha-256" + hex32, "passkey: fingerprint must be '<alg> <hex:hex...>'", false},
      {" " + hex32, "passkey: fingerprint must be '<alg> <hex:hex...>'", false},
      {"sha-256 ", "passkey: fingerprint must be '<alg> <hex:hex...>'", false},
      {"sha-1 " + hex32, "passkey: fingerprint must be sha-256", false},
      {"sha-256 " + hex32 + ":00", "passkey: a sha-256 fingerprint has 32 bytes", false},
      {"sha-256 " + hex32.substr(3), "passkey: a sha-256 fingerprint has 32 bytes", false},
      {"sha-256 a" + hex32.substr(2), "passkey: fingerprint has a malformed byte", false},
      {"sha-256 zz" + hex32.substr(2), "passkey: fingerprint has a non-hex byte", false},
      // The first bad part decides: a non-hex byte before a malformed one.
      {"sha-256 zz:abc" + hex32.substr(5), "passkey: fingerprint has a non-hex byte", false},
  };
  for (const Case& c : cases) {
    const core::Result<std::string> r = NormalizeFingerprint(c.in);
    if (c.ok) {
      ASSERT_TRUE(r.has_value()) << c.in;
      EXPECT_EQ(*r, c.want);
    } else {
      ASSERT_FALSE(r.has_value()) << c.in;
      EXPECT_EQ(r.error().Message(), c.want) << c.in;
    }
  }
}

}  // namespace
}  // namespace ovrix::passkey
