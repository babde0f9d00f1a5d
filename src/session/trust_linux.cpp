/*
 * Makes a TLS context use OpenSSL's default certificate paths, returning OpenSSL's reason as the
 * error when that fails.
 */
#include <openssl/err.h>

#include "session/trust.h"

namespace ovrix::session {

core::Status TrustSystemRoots(SSL_CTX* ctx) {
  if (SSL_CTX_set_default_verify_paths(ctx) == 1) return {};
  const char* reason = ERR_reason_error_string(ERR_peek_last_error());
  // Empties this thread's error queue, so later OpenSSL calls don't report this failure.
  ERR_clear_error();
  return core::Fail(
      core::Errorf("the system's trust store: {}", reason != nullptr ? reason : "not readable"));
}

}  // namespace ovrix::session
