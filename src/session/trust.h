// The platform's trust store for the signalling client's TLS: the root
// certificates a server's chain must end in when no CA file is given.
#ifndef OVRIX_SESSION_TRUST_H_
#define OVRIX_SESSION_TRUST_H_

#include <openssl/ssl.h>

#include "core/error.h"

namespace ovrix::session {

// Makes `ctx` trust the platform's roots. Linux: OpenSSL's default paths
// (SSL_CERT_FILE and SSL_CERT_DIR replace them). Windows: the certificates of
// the system's "ROOT" store, read once per call; OpenSSL's own default paths
// name build-machine folders there and are never used.
[[nodiscard]] core::Status TrustSystemRoots(SSL_CTX* ctx);

}  // namespace ovrix::session

#endif  // OVRIX_SESSION_TRUST_H_
