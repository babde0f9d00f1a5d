#include <windows.h>
// After windows.h, whose types it uses.
#include <openssl/err.h>
#include <openssl/x509.h>
#include <wincrypt.h>

#include <memory>

#include "session/trust.h"

namespace ovrix::session {

core::Status TrustSystemRoots(SSL_CTX* ctx) {
  struct StoreClose {
    void operator()(HCERTSTORE store) const { CertCloseStore(store, 0); }
  };
  const std::unique_ptr<void, StoreClose> store(CertOpenSystemStoreW(0, L"ROOT"));
  if (!store)
    return core::Fail(
        core::Errorf("the system's trust store: cannot open ROOT (error {})", GetLastError()));
  X509_STORE* trusted = SSL_CTX_get_cert_store(ctx);
  int added = 0;
  for (PCCERT_CONTEXT cert = CertEnumCertificatesInStore(store.get(), nullptr); cert != nullptr;
       cert = CertEnumCertificatesInStore(store.get(), cert)) {
    if (cert->dwCertEncodingType != X509_ASN_ENCODING) continue;
    const unsigned char* der = cert->pbCertEncoded;
    const std::unique_ptr<X509, decltype(&X509_free)> x509(
        d2i_X509(nullptr, &der, static_cast<long>(cert->cbCertEncoded)), X509_free);
    // A certificate OpenSSL cannot read is left out; one already there
    // (a store can list a root twice) is no error either.
    if (x509 && X509_STORE_add_cert(trusted, x509.get()) == 1) ++added;
  }
  ERR_clear_error();
  if (added == 0) return core::Fail(core::Errorf("the system's trust store holds no root"));
  return {};
}

}  // namespace ovrix::session
