// rtc::Certificate on OpenSSL: making and reading certificates.
#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "rtc/dtls_pin.h"
#include "rtc/rtc.h"

namespace ovrix::rtc {
namespace {

// Deleters for the unique_ptr aliases below, so that an early return frees the OpenSSL objects
// made so far.
struct BioFree {
  void operator()(BIO* bio) const { BIO_free(bio); }
};
struct KeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct X509Free {
  void operator()(X509* certificate) const { X509_free(certificate); }
};
using BioPtr = std::unique_ptr<BIO, BioFree>;
using KeyPtr = std::unique_ptr<EVP_PKEY, KeyFree>;
using X509Ptr = std::unique_ptr<X509, X509Free>;

// OpenSSL queues its errors per thread; ours are reported as values, so
// none are left behind for the next user of the thread.
struct ClearErrors {
  ClearErrors() = default;
  ClearErrors(const ClearErrors&) = delete;
  ClearErrors& operator=(const ClearErrors&) = delete;
  // Generate and FromPem declare this object before their OpenSSL handles. It is therefore
  // destroyed last, and errors queued while those handles are freed are cleared as well.
  ~ClearErrors() { ERR_clear_error(); }
};

// What a memory BIO holds, as text.
std::string Drain(BIO* bio) {
  char* data = nullptr;
  // The pointer leads into the BIO's own buffer and the text has no terminating zero, so the
  // string is copied by length while the BIO is still alive.
  const long size = BIO_get_mem_data(bio, &data);
  if (size <= 0 || data == nullptr) return {};
  return std::string(data, static_cast<std::size_t>(size));
}

core::Result<std::string> CertificateText(X509* certificate) {
  const BioPtr bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio_X509(bio.get(), certificate) != 1) {
    return core::Fail(core::Errorf("rtc: certificate: cannot write the certificate"));
  }
  return Drain(bio.get());
}

core::Result<std::string> KeyText(EVP_PKEY* key) {
  // The BIO's buffer is wiped by hand before it is freed.
  const BioPtr bio(BIO_new(BIO_s_mem()));
  // The null cipher and password arguments make this an unencrypted PEM key, which FromPem can
  // read back without a password.
  if (!bio ||
      PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    return core::Fail(core::Errorf("rtc: certificate: cannot write the key"));
  }
  std::string text = Drain(bio.get());
  // The same buffer is fetched again and wiped only after Drain has copied it; wiping first would
  // return zeros. OPENSSL_cleanse is used because a compiler may drop a plain memset on memory
  // about to be freed.
  char* data = nullptr;
  const long size = BIO_get_mem_data(bio.get(), &data);
  if (size > 0 && data != nullptr) OPENSSL_cleanse(data, static_cast<std::size_t>(size));
  return text;
}

// The shared last step of Generate and FromPem. Both objects are only borrowed and stay the
// caller's to free; the result holds text written anew from them, so extra blocks or layout in a
// PEM given to FromPem do not carry over.
core::Result<std::shared_ptr<const Certificate>> Make(X509* certificate, EVP_PKEY* key) {
  auto certificate_pem = CertificateText(certificate);
  if (!certificate_pem) return core::Fail(certificate_pem.error());
  auto key_pem = KeyText(key);
  if (!key_pem) return core::Fail(key_pem.error());
  // Computed by parsing the text just written, with the same PEM reader that CertificateMatches
  // uses on a peer's certificate.
  auto fingerprint = CertificateFingerprint(*certificate_pem);
  if (!fingerprint) return core::Fail(core::Errorf("rtc: certificate: no fingerprint"));
  return std::make_shared<const Certificate>(Certificate::Private{}, std::move(*certificate_pem),
                                             std::move(*key_pem), std::move(*fingerprint));
}

}  // namespace

core::Result<std::shared_ptr<const Certificate>> Certificate::Generate() {
  const ClearErrors clear;
  const KeyPtr key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  if (!key) return core::Fail(core::Errorf("rtc: certificate: cannot make a key"));
  const X509Ptr certificate(X509_new());
  if (!certificate) return core::Fail(core::Errorf("rtc: certificate: out of memory"));
  // A random positive serial of 63 bits, as browsers use.
  std::array<unsigned char, 8> serial{};
  if (RAND_bytes(serial.data(), static_cast<int>(serial.size())) != 1) {
    return core::Fail(core::Errorf("rtc: certificate: no random bytes"));
  }
  // The loop below takes the most significant byte first, so the top bit of serial[0] is the top
  // bit of the number. A first byte of 0xff becomes 0x7f, which keeps the value below 2^63.
  serial[0] &= 0x7f;
  std::uint64_t value = 0;
  for (const unsigned char byte : serial)
    value = (value << 8) | byte;
  constexpr long kHour = 60 * 60;
  const long validity = std::chrono::duration_cast<std::chrono::seconds>(kValidity).count();
  // This points into the certificate, so adding an entry to it changes the subject in place, and
  // it must not be freed here.
  X509_NAME* name = X509_get_subject_name(certificate.get());
  const auto* common_name = reinterpret_cast<const unsigned char*>("ovrix");
  // The version field counts from zero, so 2 means X.509 v3. The start lies an hour back so that a
  // peer with a slow clock still finds the certificate valid. The issuer is copied from the
  // finished subject, which makes it self-signed, so the name entry must come first. Signing comes
  // last because the signature covers all the other fields; it returns the signature's size, hence
  // the comparison with 0.
  if (X509_set_version(certificate.get(), 2) != 1 ||
      ASN1_INTEGER_set_uint64(X509_get_serialNumber(certificate.get()), value) != 1 ||
      X509_gmtime_adj(X509_getm_notBefore(certificate.get()), -kHour) == nullptr ||
      X509_gmtime_adj(X509_getm_notAfter(certificate.get()), validity) == nullptr ||
      X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, common_name, -1, -1, 0) != 1 ||
      X509_set_issuer_name(certificate.get(), name) != 1 ||
      X509_set_pubkey(certificate.get(), key.get()) != 1 ||
      X509_sign(certificate.get(), key.get(), EVP_sha256()) == 0) {
    return core::Fail(core::Errorf("rtc: certificate: cannot sign the certificate"));
  }
  return Make(certificate.get(), key.get());
}

core::Result<std::shared_ptr<const Certificate>> Certificate::FromPem(std::string_view pem) {
  const ClearErrors clear;
  // Each reader gets its own BIO over the same text, because reading consumes it: with the key
  // block first, the search for the certificate would already have passed the key. These BIOs do
  // not copy, so the text behind pem must outlive them.
  const BioPtr certificate_bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  const BioPtr key_bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  if (!certificate_bio || !key_bio)
    return core::Fail(core::Errorf("rtc: certificate: out of memory"));
  // Each reader skips the PEM blocks that are not of its kind.
  const X509Ptr certificate(PEM_read_bio_X509(certificate_bio.get(), nullptr, nullptr, nullptr));
  if (!certificate) return core::Fail(core::Errorf("rtc: certificate: no certificate in the PEM"));
  const KeyPtr key(PEM_read_bio_PrivateKey(key_bio.get(), nullptr, nullptr, nullptr));
  if (!key) return core::Fail(core::Errorf("rtc: certificate: no private key in the PEM"));
  // Compares the certificate's public key with that of the private key. A mismatched pair would
  // parse without error, but its handshake signatures would not verify under the certificate.
  if (X509_check_private_key(certificate.get(), key.get()) != 1) {
    return core::Fail(core::Errorf("rtc: certificate: the key does not belong to the certificate"));
  }
  return Make(certificate.get(), key.get());
}

}  // namespace ovrix::rtc
