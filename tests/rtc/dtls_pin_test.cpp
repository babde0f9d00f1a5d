// The connection's certificate and the pin on the viewer's: OpenSSL and SDP
// text only, no stack.
#include "rtc/dtls_pin.h"

#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstdio>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "rtc/rtc.h"

namespace ovrix::rtc {
namespace {

std::shared_ptr<const Certificate> Generated() {
  auto certificate = Certificate::Generate();
  EXPECT_TRUE(certificate) << certificate.error().Message();
  return certificate ? *certificate : nullptr;
}

// "sha-256 AB:CD:..." -> "ab:cd:...".
std::string LowerHex(const std::string& fingerprint) {
  std::string out = fingerprint.substr(fingerprint.find(' ') + 1);
  for (char& c : out)
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// The certificate's SHA-1 fingerprint, in the SDP's form.
std::string Sha1Fingerprint(const std::string& pem) {
  const std::unique_ptr<BIO, decltype(&BIO_free)> bio(
      BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), &BIO_free);
  const std::unique_ptr<X509, decltype(&X509_free)> certificate(
      PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr), &X509_free);
  if (!certificate) return {};
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (X509_digest(certificate.get(), EVP_sha1(), digest, &size) != 1) return {};
  std::string out = "sha-1 ";
  for (unsigned int i = 0; i < size; ++i) {
    char hex[4];
    std::snprintf(hex, sizeof hex, i == 0 ? "%02X" : ":%02X", digest[i]);
    out += hex;
  }
  return out;
}

TEST(CertificateTest, GeneratedCertificatesAreEcdsaAndDistinct) {
  const auto first = Generated();
  const auto second = Generated();
  ASSERT_TRUE(first && second);
  const std::regex form("sha-256 ([0-9A-F]{2}:){31}[0-9A-F]{2}");
  EXPECT_TRUE(std::regex_match(first->Fingerprint(), form)) << first->Fingerprint();
  EXPECT_NE(first->Fingerprint(), second->Fingerprint());
  EXPECT_NE(first->PrivateKeyPem(), second->PrivateKeyPem());
  EXPECT_TRUE(first->CertificatePem().starts_with("-----BEGIN CERTIFICATE-----"));
  EXPECT_EQ(first->CertificatePem().find("PRIVATE KEY"), std::string::npos);
  EXPECT_TRUE(first->PrivateKeyPem().starts_with("-----BEGIN PRIVATE KEY-----"));
  EXPECT_EQ(CertificateFingerprint(first->CertificatePem()), first->Fingerprint());

  const std::string& key_pem = first->PrivateKeyPem();
  const std::unique_ptr<BIO, decltype(&BIO_free)> bio(
      BIO_new_mem_buf(key_pem.data(), static_cast<int>(key_pem.size())), &BIO_free);
  const std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr), &EVP_PKEY_free);
  ASSERT_TRUE(key);
  EXPECT_EQ(EVP_PKEY_get_bits(key.get()), 256);
  EXPECT_TRUE(EVP_PKEY_is_a(key.get(), "EC"));
}

TEST(CertificateTest, FromPemTakesTheCertificateAndItsKeyInEitherOrder) {
  const auto made = Generated();
  const auto other = Generated();
  ASSERT_TRUE(made && other);
  struct Case {
    const char* name;
    std::string pem;
    bool ok;
  };
  const std::vector<Case> cases = {
      {"certificate then key", made->CertificatePem() + made->PrivateKeyPem(), true},
      {"key then certificate", made->PrivateKeyPem() + made->CertificatePem(), true},
      {"another certificate's key", made->CertificatePem() + other->PrivateKeyPem(), false},
      {"no key", made->CertificatePem(), false},
      {"no certificate", made->PrivateKeyPem(), false},
      {"not PEM", "certificate", false},
      {"empty", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto read = Certificate::FromPem(c.pem);
    ASSERT_EQ(read.has_value(), c.ok) << (read ? "" : read.error().Message());
    if (read) {
      EXPECT_EQ((*read)->Fingerprint(), made->Fingerprint());
      EXPECT_EQ((*read)->CertificatePem(), made->CertificatePem());
    }
  }
}

TEST(DtlsPinTest, ReadsEveryFingerprintLine) {
  const std::string sdp =
      "v=0\r\n"
      "a=fingerprint:SHA-256 AB:cd:01\r\n"
      "m=video 9 UDP/TLS/RTP/SAVPF 96\r\n"
      "a=fingerprint: sha-1  0A:0b \r\r\n"
      "a=fingerprint:sha-256 ABC:DE\n"
      "a=fingerprint:sha-256\r\n"
      "a=fingerprint:sha-256 GG:00\r\n"
      "a=fingerprintless\r\n";
  const std::vector<SdpFingerprint> expected = {
      {"sha-256", {0xab, 0xcd, 0x01}},
      {"sha-1", {0x0a, 0x0b}},
      {"sha-256", {}},
      {"sha-256", {}},
      {"sha-256", {}},
  };
  EXPECT_EQ(SdpFingerprints(sdp), expected);
}

TEST(DtlsPinTest, ReplacesEveryFingerprintLineAndNothingElse) {
  const std::string sdp =
      "v=0\r\n"
      "a=fingerprint:sha-256 AB:CD\r\n"
      "m=video 9 UDP/TLS/RTP/SAVPF 96\r\n"
      "a=fingerprint:sha-1 0A:0B\n"
      "a=setup:active\r\n"
      "a=fingerprint:sha-256 EF";
  EXPECT_EQ(ReplaceFingerprints(sdp, "sha-256 01:02"),
            "v=0\r\n"
            "a=fingerprint:sha-256 01:02\r\n"
            "m=video 9 UDP/TLS/RTP/SAVPF 96\r\n"
            "a=fingerprint:sha-256 01:02\n"
            "a=setup:active\r\n"
            "a=fingerprint:sha-256 01:02");
}

TEST(DtlsPinTest, TheCertificateMustBeTheOneEveryLineNames) {
  const auto shown = Generated();
  const auto other = Generated();
  ASSERT_TRUE(shown && other);
  const std::string own = shown->Fingerprint();
  const std::string own_lower = "SHA-256 " + LowerHex(own);
  const std::string own_31 = own.substr(0, own.size() - 3);
  ASSERT_EQ(Sha1Fingerprint(shown->CertificatePem()).size(), 6u + 59u);
  struct Case {
    const char* name;
    std::vector<std::string> lines;  // values of a=fingerprint lines
    bool matches;
  };
  const std::vector<Case> cases = {
      {"the certificate's fingerprint", {own}, true},
      {"upper-case name, lower-case hex", {own_lower}, true},
      {"session and media level alike", {own, own}, true},
      {"another certificate", {other->Fingerprint()}, false},
      {"two lines, one of them another", {own, other->Fingerprint()}, false},
      {"31 bytes", {own_31}, false},
      {"no line", {}, false},
      {"sha-1 alone, right as it is", {Sha1Fingerprint(shown->CertificatePem())}, false},
      {"an unknown hash function beside the right one", {"md5 00:11", own}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string sdp = "v=0\r\n";
    for (const auto& line : c.lines)
      sdp += "a=fingerprint:" + line + "\r\n";
    EXPECT_EQ(CertificateMatches(shown->CertificatePem(), SdpFingerprints(sdp)), c.matches);
  }
  EXPECT_FALSE(CertificateMatches("not a certificate", SdpFingerprints("a=fingerprint:" + own)));
}

TEST(DtlsPinTest, RefusesOnceAndForGood) {
  const auto viewer = Generated();
  const auto other = Generated();
  ASSERT_TRUE(viewer && other);
  const std::string offer = "v=0\r\na=fingerprint:" + viewer->Fingerprint() + "\r\n";
  const std::string other_offer = "v=0\r\na=fingerprint:" + other->Fingerprint() + "\r\n";

  DtlsPin held;
  EXPECT_TRUE(held.SetOffer(offer));
  EXPECT_FALSE(held.RefusesPeer(viewer->CertificatePem()));
  EXPECT_FALSE(held.Refused());
  EXPECT_TRUE(held.SetOffer(offer));  // a renegotiation naming the same one
  // A renegotiation naming another certificate than the one shown.
  EXPECT_FALSE(held.SetOffer(other_offer));
  EXPECT_TRUE(held.Refused());

  DtlsPin refused;
  EXPECT_TRUE(refused.SetOffer(offer));
  EXPECT_TRUE(refused.RefusesPeer(other->CertificatePem()));
  EXPECT_TRUE(refused.Refused());
  EXPECT_FALSE(refused.RefusesPeer(other->CertificatePem()));  // refused before
  EXPECT_FALSE(refused.RefusesPeer(viewer->CertificatePem()));
  EXPECT_TRUE(refused.Refused());
  EXPECT_FALSE(refused.SetOffer(offer));

  DtlsPin no_offer;  // a handshake before any offer proves nothing
  EXPECT_TRUE(no_offer.RefusesPeer(viewer->CertificatePem()));
}

}  // namespace
}  // namespace ovrix::rtc
