/*
 * Builds X.509 certificates with OpenSSL for TLS tests: a CA made in the constructor, leaves
 * signed by it, and leaves signed with their own key. Both kinds of leaf take the same path: a new
 * key, an unsigned certificate from NewCert, the extensions, then Sign, and last the PEM text.
 * Signing has to come after the extensions because the signature covers them. The CA's key and
 * certificate stay in memory as long as the object, and Issue reads them for the issuer name, the
 * key identifier and the signature. OpenSSL objects sit in unique_ptrs with matching deleters, so
 * a Throw midway still frees what was built.
 */
#include "session/testing/test_pki.h"

#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace ovrix::testing {
namespace {

// unique_ptr calls its deleter just for a non-null pointer, so a failed allocation held in one of
// these types frees nothing.
struct FreeKey {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct FreeKeyContext {
  void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
};
struct FreeCert {
  void operator()(X509* p) const { X509_free(p); }
};
struct FreeBio {
  void operator()(BIO* p) const { BIO_free(p); }
};
struct FreeBignum {
  void operator()(BIGNUM* p) const { BN_free(p); }
};
struct FreeExtension {
  void operator()(X509_EXTENSION* p) const { X509_EXTENSION_free(p); }
};
struct FreeNames {
  void operator()(GENERAL_NAMES* p) const { GENERAL_NAMES_free(p); }
};
struct FreeName {
  void operator()(GENERAL_NAME* p) const { GENERAL_NAME_free(p); }
};

using Key = std::unique_ptr<EVP_PKEY, FreeKey>;
using Cert = std::unique_ptr<X509, FreeCert>;

// In seconds, the unit X509_gmtime_adj takes for its offsets.
constexpr long kHour = 60 * 60;
constexpr long kDay = 24 * kHour;

// Throws with `what` and the texts of OpenSSL's error queue, which it empties.
[[noreturn]] void Throw(std::string_view what) {
  std::string message = "test pki: ";
  message += what;
  // ERR_get_error removes the oldest entry and returns 0 once the queue is empty, so the message
  // lists the causes in the order they were raised.
  while (const unsigned long code = ERR_get_error()) {
    char text[256];
    ERR_error_string_n(code, text, sizeof text);
    message += "; ";
    message += text;
  }
  throw std::runtime_error(message);
}

Key NewKey() {
  std::unique_ptr<EVP_PKEY_CTX, FreeKeyContext> ctx(
      EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
  // The group is a parameter of an initialised key generation, so it has to be set after
  // keygen_init and before generate.
  if (!ctx || EVP_PKEY_keygen_init(ctx.get()) <= 0 ||
      EVP_PKEY_CTX_set_group_name(ctx.get(), "P-256") <= 0) {
    Throw("set up EC P-256 key generation");
  }
  // Must start as null: EVP_PKEY_generate then allocates the key itself, and the returned Key
  // becomes its owner.
  EVP_PKEY* key = nullptr;
  if (EVP_PKEY_generate(ctx.get(), &key) <= 0) Throw("generate an EC P-256 key");
  return Key(key);
}

void AddNameEntry(X509_NAME* name, const char* field, const std::string& value) {
  // Length -1 makes OpenSSL measure the C string, so a value ends at its first null byte. The
  // other -1 and the 0 append the entry as a component of its own, which makes the order of calls
  // the order within the name.
  if (X509_NAME_add_entry_by_txt(name, field, MBSTRING_UTF8,
                                 reinterpret_cast<const unsigned char*>(value.c_str()), -1, -1,
                                 0) != 1) {
    Throw("set name entry " + std::string(field) + "=" + value);
  }
}

// Adds an extension written in OpenSSL's configuration syntax ("critical,CA:TRUE").
void AddExtension(X509* cert, X509V3_CTX* ctx, int nid, const char* value) {
  std::unique_ptr<X509_EXTENSION, FreeExtension> ext(X509V3_EXT_conf_nid(nullptr, ctx, nid, value));
  // X509_add_ext stores a copy, so `ext` is still freed here; -1 appends it after the extensions
  // already present.
  if (!ext || X509_add_ext(cert, ext.get(), -1) != 1) {
    Throw(std::string("add extension ") + OBJ_nid2sn(nid) + " = " + value);
  }
}

// subjectAltName with one IP entry for each name that parses as an address
// and one DNS entry for each other name.
void AddAltNames(X509* cert, const std::vector<std::string>& names) {
  std::unique_ptr<GENERAL_NAMES, FreeNames> list(GENERAL_NAMES_new());
  if (!list) Throw("allocate subjectAltName");
  for (const std::string& name : names) {
    std::unique_ptr<GENERAL_NAME, FreeName> entry(GENERAL_NAME_new());
    if (!entry) Throw("allocate subjectAltName entry");
    if (ASN1_OCTET_STRING* ip = a2i_IPADDRESS(name.c_str())) {
      GENERAL_NAME_set0_value(entry.get(), GEN_IPADD, ip);
    } else {
      // Left in the queue, that error would turn up in the text of a later, unrelated Throw.
      ERR_clear_error();  // a2i_IPADDRESS leaves an error for names that are not addresses
      ASN1_IA5STRING* dns = ASN1_IA5STRING_new();
      if (!dns || ASN1_STRING_set(dns, name.data(), static_cast<int>(name.size())) != 1) {
        // `entry` does not own the string yet, so it is freed by hand; the call accepts null,
        // which covers a failed allocation as well.
        ASN1_IA5STRING_free(dns);
        Throw("set DNS name " + name);
      }
      GENERAL_NAME_set0_value(entry.get(), GEN_DNS, dns);
    }
    // Ownership moves only after a successful push. Releasing earlier would leak the entry when
    // the push fails.
    if (sk_GENERAL_NAME_push(list.get(), entry.get()) <= 0) Throw("add subjectAltName entry");
    static_cast<void>(entry.release());  // owned by the list now
  }
  // Encodes the list into the certificate and leaves the list to its owner. X509V3_ADD_DEFAULT
  // fails if the extension is already there, so this works once per certificate.
  if (X509_add1_ext_i2d(cert, NID_subject_alt_name, list.get(), 0, X509V3_ADD_DEFAULT) != 1) {
    Throw("add subjectAltName");
  }
}

void SetRandomSerial(X509* cert) {
  std::unique_ptr<BIGNUM, FreeBignum> serial(BN_new());
  // 120 random bits fit in 15 bytes, within the 20 that X.509 allows for a serial number. The
  // result is written into the certificate's existing serial field.
  if (!serial || BN_rand(serial.get(), 120, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY) != 1 ||
      BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(cert)) == nullptr) {
    Throw("set serial number");
  }
}

// A version 3 certificate for `key` named `common_name`, valid from
// `not_before` seconds from now until `not_after`, issued by `issuer`, or by
// itself when issuer is null. The caller adds extensions and signs it.
Cert NewCert(EVP_PKEY* key, const std::string& common_name, long not_before, long not_after,
             X509* issuer) {
  Cert cert(X509_new());
  if (!cert || X509_set_version(cert.get(), X509_VERSION_3) != 1) Throw("allocate certificate");
  SetRandomSerial(cert.get());
  if (X509_gmtime_adj(X509_getm_notBefore(cert.get()), not_before) == nullptr ||
      X509_gmtime_adj(X509_getm_notAfter(cert.get()), not_after) == nullptr) {
    Throw("set validity");
  }
  // Points into the certificate, so the entries added below change it directly and the pointer
  // must not be freed.
  X509_NAME* subject = X509_get_subject_name(cert.get());
  AddNameEntry(subject, "O", "OVRIX Connect tests");
  AddNameEntry(subject, "CN", common_name);
  // For a self-issued certificate this is the subject itself. X509_set_issuer_name copies it, so
  // both name entries have to be in place first.
  X509_NAME* issuer_name = issuer ? X509_get_subject_name(issuer) : subject;
  if (X509_set_issuer_name(cert.get(), issuer_name) != 1 || X509_set_pubkey(cert.get(), key) != 1) {
    Throw("set issuer and public key");
  }
  return cert;
}

void Sign(X509* cert, EVP_PKEY* key) {
  // Returns the signature's size, or 0 on failure. A change to the certificate after this call
  // makes the signature invalid.
  if (X509_sign(cert, key, EVP_sha256()) <= 0) Throw("sign certificate");
}

X509V3_CTX ExtensionContext(X509* issuer, X509* subject) {
  X509V3_CTX ctx{};
  // The context keeps plain pointers to both certificates, so they have to outlive its use. The
  // "hash" value reads the subject's public key, and "keyid" reads the issuer's key identifier.
  X509V3_set_ctx(&ctx, issuer, subject, nullptr, nullptr, 0);
  return ctx;
}

std::string BioText(BIO* bio) {
  char* data = nullptr;
  // `data` points into the BIO's own buffer, so the text is copied out before the caller's BIO is
  // freed. Empty output counts as a failure.
  const long size = BIO_ctrl(bio, BIO_CTRL_INFO, 0, &data);
  if (size <= 0 || data == nullptr) Throw("read PEM text");
  return std::string(data, static_cast<std::size_t>(size));
}

std::unique_ptr<BIO, FreeBio> NewMemoryBio() {
  std::unique_ptr<BIO, FreeBio> bio(BIO_new(BIO_s_mem()));
  if (!bio) Throw("allocate memory BIO");
  return bio;
}

std::string CertPem(X509* cert) {
  auto bio = NewMemoryBio();
  if (PEM_write_bio_X509(bio.get(), cert) != 1) Throw("write certificate PEM");
  return BioText(bio.get());
}

std::string KeyPem(EVP_PKEY* key) {
  auto bio = NewMemoryBio();
  // With no cipher and no passphrase the key is written unencrypted, so a test server can load it
  // directly.
  if (PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    Throw("write private key PEM");
  }
  return BioText(bio.get());
}

std::string CommonName(const std::vector<std::string>& names) {
  return names.empty() ? std::string("ovrix test server") : names.front();
}

// The extensions every leaf carries, whoever signs it.
void AddLeafExtensions(X509* cert, X509V3_CTX* ctx, const std::vector<std::string>& names) {
  AddExtension(cert, ctx, NID_basic_constraints, "critical,CA:FALSE");
  AddExtension(cert, ctx, NID_key_usage, "critical,digitalSignature");
  AddExtension(cert, ctx, NID_ext_key_usage, "serverAuth");
  // Derived from the certificate's public key, which NewCert has already set.
  AddExtension(cert, ctx, NID_subject_key_identifier, "hash");
  if (!names.empty()) AddAltNames(cert, names);
}

// A folder of its own under the system's temporary directory.
std::filesystem::path NewTempFolder() {
  std::random_device random;
  const std::filesystem::path base = std::filesystem::temp_directory_path();
  for (int attempt = 0; attempt < 100; ++attempt) {
    // random_device yields 32 bits a call, so two calls fill the 64-bit tag.
    const std::uint64_t tag = (std::uint64_t{random()} << 32) | random();
    std::filesystem::path path = base / ("ovrix-test-pki-" + std::to_string(tag));
    // Returns false when the name already exists, which leads to another attempt; other failures
    // throw filesystem_error.
    if (std::filesystem::create_directory(path)) return path;
  }
  throw std::runtime_error("test pki: no free temporary folder name under " + base.string());
}

}  // namespace

struct TestPKI::Authority {
  Key key;
  Cert cert;
};

TestPKI::TestPKI() : ca_(std::make_unique<Authority>()) {
  ca_->key = NewKey();
  // The CA outlives a leaf issued during its first day: a leaf made after 20 hours ends at hour
  // 44, the CA at hour 48.
  ca_->cert = NewCert(ca_->key.get(), "OVRIX test CA", -kHour, 2 * kDay, nullptr);
  X509V3_CTX ctx = ExtensionContext(ca_->cert.get(), ca_->cert.get());
  AddExtension(ca_->cert.get(), &ctx, NID_basic_constraints, "critical,CA:TRUE");
  AddExtension(ca_->cert.get(), &ctx, NID_key_usage, "critical,keyCertSign,cRLSign");
  // Issue copies this identifier into each leaf's authorityKeyIdentifier, so the CA has to carry
  // it.
  AddExtension(ca_->cert.get(), &ctx, NID_subject_key_identifier, "hash");
  Sign(ca_->cert.get(), ca_->key.get());
  ca_pem_ = CertPem(ca_->cert.get());

  const std::filesystem::path folder = NewTempFolder();
  folder_ = folder.string();
  ca_file_ = (folder / "ca.pem").string();
  std::ofstream out(ca_file_, std::ios::binary | std::ios::trunc);
  out << ca_pem_;
  out.close();
  // Checked after close(), because buffered bytes may not reach the disk until then. The
  // destructor does not run for a constructor that throws, so the folder is removed here.
  if (!out) {
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
    throw std::runtime_error("test pki: cannot write " + ca_file_);
  }
}

TestPKI::~TestPKI() {
  std::error_code ignored;
  std::filesystem::remove_all(folder_, ignored);
}

KeyPair TestPKI::Issue(const std::vector<std::string>& names) const {
  Key key = NewKey();
  Cert cert = NewCert(key.get(), CommonName(names), -kHour, kDay, ca_->cert.get());
  X509V3_CTX ctx = ExtensionContext(ca_->cert.get(), cert.get());
  AddLeafExtensions(cert.get(), &ctx, names);
  AddExtension(cert.get(), &ctx, NID_authority_key_identifier, "keyid:always");
  Sign(cert.get(), ca_->key.get());
  return KeyPair{CertPem(cert.get()), KeyPem(key.get())};
}

KeyPair TestPKI::SelfSigned(const std::vector<std::string>& names) {
  Key key = NewKey();
  // A null issuer makes the subject its own issuer. No authorityKeyIdentifier is added, and since
  // no CA state is used the method can be static.
  Cert cert = NewCert(key.get(), CommonName(names), -kHour, kDay, nullptr);
  X509V3_CTX ctx = ExtensionContext(cert.get(), cert.get());
  AddLeafExtensions(cert.get(), &ctx, names);
  Sign(cert.get(), key.get());
  return KeyPair{CertPem(cert.get()), KeyPem(key.get())};
}

}  // namespace ovrix::testing
