/*
 * Reads and rewrites the fingerprint lines of an SDP text and compares them with digests that
 * OpenSSL computes over a certificate. DtlsPin keeps the latest offer's lines and the last
 * certificate shown under one lock, and compares them whenever either changes while both are
 * known. The first offer must be set before the peer's certificate arrives, since a certificate
 * checked against no lines is refused. A refusal is never taken back, even if a later offer would
 * match.
 */
#include "rtc/dtls_pin.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <memory>

namespace ovrix::rtc {
namespace {

constexpr std::string_view kPrefix = "a=fingerprint:";

// The lambda takes unsigned char because std::tolower is undefined for negative values, which a
// plain char above 0x7f can have.
std::string Lower(std::string_view text) {
  std::string out(text);
  std::ranges::transform(out, out.begin(),
                         [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

std::string_view Trim(std::string_view text) {
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r'; };
  while (!text.empty() && blank(text.front()))
    text.remove_prefix(1);
  while (!text.empty() && blank(text.back()))
    text.remove_suffix(1);
  return text;
}

// The value of one hex digit in either case, such as 11 for 'b', or -1 for another character.
int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// "AB:CD:..." as bytes; empty if any byte is not two hex digits.
std::vector<std::uint8_t> ParseDigest(std::string_view value) {
  std::vector<std::uint8_t> out;
  while (true) {
    const std::size_t colon = value.find(':');
    const std::string_view part = value.substr(0, colon);
    // Without a colon the part is the whole remainder. "AB:0C" gives 171 (10 * 16 + 11) and then
    // 12; "AB:" leaves an empty last part, so the whole digest is dropped, not just that part.
    if (part.size() != 2) return {};
    const int high = HexDigit(part[0]);
    const int low = HexDigit(part[1]);
    if (high < 0 || low < 0) return {};
    out.push_back(static_cast<std::uint8_t>(high * 16 + low));
    if (colon == std::string_view::npos) return out;
    value.remove_prefix(colon + 1);
  }
}

// The digests we take as proof.
const EVP_MD* Digest(std::string_view algorithm) {
  // Names are compared in lower case, as SdpFingerprints delivers them. The returned objects
  // belong to OpenSSL and are not freed.
  if (algorithm == "sha-256") return EVP_sha256();
  if (algorithm == "sha-384") return EVP_sha384();
  if (algorithm == "sha-512") return EVP_sha512();
  return nullptr;
}

struct X509Free {
  void operator()(X509* certificate) const { X509_free(certificate); }
};
struct BioFree {
  void operator()(BIO* bio) const { BIO_free(bio); }
};

std::unique_ptr<X509, X509Free> ParseCertificate(std::string_view pem) {
  const std::unique_ptr<BIO, BioFree> bio(
      BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  if (!bio) return nullptr;
  std::unique_ptr<X509, X509Free> certificate(
      PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
  // A failed read leaves errors in the thread's queue; the caller learns of the failure from the
  // null pointer instead.
  ERR_clear_error();
  return certificate;
}

std::optional<std::vector<std::uint8_t>> DigestOf(X509* certificate, const EVP_MD* md) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int size = 0;
  // Hashes the certificate's DER encoding, so the line layout of the PEM has no effect. The buffer
  // fits the largest digest, and size tells how much was filled: 32 bytes for SHA-256.
  if (X509_digest(certificate, md, digest.data(), &size) != 1) return std::nullopt;
  return std::vector<std::uint8_t>(digest.begin(), digest.begin() + size);
}

}  // namespace

std::vector<SdpFingerprint> SdpFingerprints(std::string_view sdp) {
  std::vector<SdpFingerprint> out;
  while (!sdp.empty()) {
    const std::size_t end = sdp.find('\n');
    std::string_view line = sdp.substr(0, end);
    // Advances before the line is examined, so that the continue below cannot loop on the same
    // line. A last line without a newline uses up the rest.
    sdp.remove_prefix(end == std::string_view::npos ? sdp.size() : end + 1);
    while (!line.empty() && line.back() == '\r')
      line.remove_suffix(1);
    if (!line.starts_with(kPrefix)) continue;
    const std::string_view rest = Trim(line.substr(kPrefix.size()));
    const std::size_t space = rest.find_first_of(" \t");
    SdpFingerprint fingerprint;
    fingerprint.algorithm = Lower(rest.substr(0, space));
    if (space != std::string_view::npos) {
      fingerprint.digest = ParseDigest(Trim(rest.substr(space + 1)));
    }
    // A line with a missing or malformed digest is kept with an empty one. It can then never equal
    // a real digest, so CertificateMatches fails on it if its hash function is one that counts.
    out.push_back(std::move(fingerprint));
  }
  return out;
}

std::string ReplaceFingerprints(std::string_view sdp, std::string_view fingerprint) {
  std::string out;
  out.reserve(sdp.size());
  while (!sdp.empty()) {
    std::size_t end = sdp.find('\n');
    end = end == std::string_view::npos ? sdp.size() : end + 1;
    const std::string_view line = sdp.substr(0, end);
    sdp.remove_prefix(end);
    if (!line.starts_with(kPrefix)) {
      out += line;
      continue;
    }
    // Finds where the line ending starts, so that it can be copied after the new value. For
    // "a=fingerprint:sha-1 00" followed by CR LF the line is 24 long and body ends at 22.
    std::size_t body = line.size();
    while (body > 0 && (line[body - 1] == '\n' || line[body - 1] == '\r'))
      --body;
    out += kPrefix;
    out += fingerprint;
    out += line.substr(body);
  }
  return out;
}

std::optional<std::string> CertificateFingerprint(std::string_view certificate_pem) {
  const auto certificate = ParseCertificate(certificate_pem);
  if (!certificate) return std::nullopt;
  const auto digest = DigestOf(certificate.get(), EVP_sha256());
  if (!digest) return std::nullopt;
  constexpr std::string_view kHex = "0123456789ABCDEF";
  std::string out = "sha-256 ";
  for (std::size_t i = 0; i < digest->size(); ++i) {
    if (i > 0) out += ':';
    // High half first: the byte 0xAB becomes "AB". The 32 bytes of SHA-256 give 95 characters with
    // their colons, 103 with the name in front.
    out += kHex[(*digest)[i] >> 4];
    out += kHex[(*digest)[i] & 0x0f];
  }
  return out;
}

bool CertificateMatches(std::string_view certificate_pem,
                        const std::vector<SdpFingerprint>& lines) {
  const auto certificate = ParseCertificate(certificate_pem);
  if (!certificate) return false;
  bool proven = false;
  for (const auto& line : lines) {
    const EVP_MD* md = Digest(line.algorithm);
    // Passed over without counting as proof, so an offer with only such lines, or with none, ends
    // with proven still false.
    if (md == nullptr) continue;
    const auto digest = DigestOf(certificate.get(), md);
    // One mismatch decides: a correct sha-256 line does not make up for a wrong sha-512 line, nor
    // for a second sha-256 line with another digest.
    if (!digest || *digest != line.digest) return false;
    proven = true;
  }
  return proven;
}

bool DtlsPin::SetOffer(std::string_view sdp) {
  // Parsed before the lock is taken, as it touches no shared field.
  auto offered = SdpFingerprints(sdp);
  std::lock_guard lock(mu_);
  offered_ = std::move(offered);
  // Before the handshake peer_ is empty and the offer is only stored. On a renegotiation the
  // certificate already shown is checked against the new lines.
  if (!refused_ && peer_ && !CertificateMatches(*peer_, offered_)) refused_ = true;
  return !refused_;
}

bool DtlsPin::RefusesPeer(std::string_view certificate_pem) {
  std::lock_guard lock(mu_);
  peer_ = std::string(certificate_pem);
  // False here also covers a connection refused earlier, so it does not mean that the certificate
  // was accepted; Refused() answers that.
  if (refused_ || CertificateMatches(*peer_, offered_)) return false;
  refused_ = true;
  return true;
}

}  // namespace ovrix::rtc
