// Passkey records carried by signalling messages, and fingerprint
// normalisation.
//
// Assertion is a WebAuthn assertion. Its JSON form is its own: an object with
// the texts "id", "authData", "clientData" and "sig", each the bytes in
// URL-safe base64 without padding. Reading is all or nothing: the target
// changes only when all four texts decode.
#ifndef OVRIX_PASSKEY_PASSKEY_H_
#define OVRIX_PASSKEY_PASSKEY_H_

#include <string>
#include <string_view>

#include "core/encoding.h"
#include "core/error.h"
#include "core/json.h"

namespace ovrix::passkey {

struct Assertion {
  core::Bytes CredentialID;
  core::Bytes AuthenticatorData;
  core::Bytes ClientDataJSON;
  core::Bytes Signature;

  friend bool operator==(const Assertion&, const Assertion&) = default;
};

// A signed trust document: the document's bytes (standard base64 with padding
// on the wire, key "doc") and the assertion that signs it (key "by").
struct SignedTrust {
  core::Bytes Doc;
  Assertion By;

  friend bool operator==(const SignedTrust&, const SignedTrust&) = default;
};

[[nodiscard]] core::Json AssertionToJSON(const Assertion& a);
// Reads j into target. A malformed object fails with the JSON reader's error;
// a text that is not URL-safe base64 without padding fails with
// "passkey: assertion: <decoding error>". On failure target is left as it was.
[[nodiscard]] core::Status ReadAssertion(const core::Json& j, Assertion& target);

[[nodiscard]] core::Json SignedTrustToJSON(const SignedTrust& t);
[[nodiscard]] core::Status ReadSignedTrust(const core::Json& j, SignedTrust& target);

// Whole JSON texts.
[[nodiscard]] std::string ToJSON(const Assertion& a);
[[nodiscard]] std::string ToJSON(const SignedTrust& t);
[[nodiscard]] core::Status ParseAssertion(std::string_view text, Assertion& target);
[[nodiscard]] core::Status ParseSignedTrust(std::string_view text, SignedTrust& target);

// The normal form of a certificate fingerprint "sha-256 AB:CD:...", for
// comparison: the algorithm in lower case, a space, and the 32 hex bytes in
// upper case separated by ":". Fails with a "passkey: fingerprint ..." error
// naming what is wrong.
[[nodiscard]] core::Result<std::string> NormalizeFingerprint(std::string_view fingerprint);

}  // namespace ovrix::passkey

#endif  // OVRIX_PASSKEY_PASSKEY_H_
