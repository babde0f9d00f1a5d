// The check that the viewer's DTLS certificate is the one its offer names in
// its "a=fingerprint:" lines. The DTLS elements of the stack accept any
// certificate the peer shows; without this check the fingerprint of an offer
// would prove nothing about who is at the other end.
//
// Portable: OpenSSL and the SDP text only.
#ifndef OVRIX_RTC_DTLS_PIN_H_
#define OVRIX_RTC_DTLS_PIN_H_

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ovrix::rtc {

// One "a=fingerprint:" line: the hash function's name in lower case and the
// digest; a value that does not parse gives an empty digest.
struct SdpFingerprint {
  std::string algorithm;
  std::vector<std::uint8_t> digest;

  friend bool operator==(const SdpFingerprint&, const SdpFingerprint&) = default;
};

// Every "a=fingerprint:" line of a description, at session and media level,
// in order.
[[nodiscard]] std::vector<SdpFingerprint> SdpFingerprints(std::string_view sdp);

// The description with the value of every "a=fingerprint:" line replaced by
// `fingerprint`; line endings stay as they were.
[[nodiscard]] std::string ReplaceFingerprints(std::string_view sdp, std::string_view fingerprint);

// "sha-256 AB:CD:..." (upper-case hex) of a PEM certificate; nullopt if it
// does not parse.
[[nodiscard]] std::optional<std::string> CertificateFingerprint(std::string_view certificate_pem);

// Whether the PEM certificate is the one the lines name: at least one line
// names sha-256, sha-384 or sha-512, and the digest of every such line is the
// certificate's. Lines of other hash functions (sha-1 among them: too weak to
// prove anything) are left out, as RFC 8122 leaves out those it does not know.
[[nodiscard]] bool CertificateMatches(std::string_view certificate_pem,
                                      const std::vector<SdpFingerprint>& lines);

// One connection's pin: the fingerprints of the viewer's latest offer and the
// certificate the viewer showed in the DTLS handshake. Once they disagree the
// connection is refused for good. Any thread; one lock, held for the fields.
class DtlsPin {
 public:
  // The viewer's offer (each one, renegotiations too). False when the
  // connection is refused: now, because the certificate already shown is not
  // the one this offer names, or before.
  bool SetOffer(std::string_view sdp);
  // The certificate the viewer showed. True when this refuses the connection
  // (the first refusal only).
  bool RefusesPeer(std::string_view certificate_pem);
  [[nodiscard]] bool Refused() const noexcept { return refused_.load(); }

 private:
  mutable std::mutex mu_;
  std::vector<SdpFingerprint> offered_;
  std::optional<std::string> peer_;
  std::atomic<bool> refused_{false};
};

}  // namespace ovrix::rtc

#endif  // OVRIX_RTC_DTLS_PIN_H_
