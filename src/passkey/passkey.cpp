/*
 * Converts passkey assertions and signed trust documents to and from JSON, and brings certificate
 * fingerprints into one comparable form. Both readers gather and decode everything in locals and
 * assign to the target last, so a caller keeps its old record on an error. ReadSignedTrust uses
 * ReadAssertion for its nested object, and the whole-text functions only add parsing or dumping.
 * NormalizeFingerprint stands apart from them.
 */
#include "passkey/passkey.h"

#include <array>
#include <utility>

namespace ovrix::passkey {

using core::Json;
using core::Status;

Json AssertionToJSON(const Assertion& a) {
  Json j = Json::object();
  j["id"] = core::Base64URLEncode(a.CredentialID);
  j["authData"] = core::Base64URLEncode(a.AuthenticatorData);
  j["clientData"] = core::Base64URLEncode(a.ClientDataJSON);
  j["sig"] = core::Base64URLEncode(a.Signature);
  return j;
}

Status ReadAssertion(const Json& j, Assertion& target) {
  std::string id, auth_data, client_data, sig;
  if (Status s = core::ReadFields(j, "assertion",
                                  {{"id", core::Text(id)},
                                   {"authData", core::Text(auth_data)},
                                   {"clientData", core::Text(client_data)},
                                   {"sig", core::Text(sig)}});
      !s) {
    return s;
  }
  Assertion decoded;
  // Pairs each text with the field its bytes go to, so one loop decodes all four. The fields
  // belong to decoded, so a bad fourth text leaves no trace of the first three in target.
  const std::array<std::pair<const std::string*, core::Bytes*>, 4> parts{{
      {&id, &decoded.CredentialID},
      {&auth_data, &decoded.AuthenticatorData},
      {&client_data, &decoded.ClientDataJSON},
      {&sig, &decoded.Signature},
  }};
  for (const auto& [text, bytes] : parts) {
    core::Result<core::Bytes> b = core::Base64URLDecode(*text);
    if (!b) return core::Fail(core::Errorf("passkey: assertion: {}", b.error()));
    *bytes = std::move(*b);
  }
  target = std::move(decoded);
  return {};
}

Json SignedTrustToJSON(const SignedTrust& t) {
  Json j = Json::object();
  // Doc goes through Base64Encode but the assertion's fields through Base64URLEncode; the readers
  // have to decode with the matching functions.
  j["doc"] = core::Base64Encode(t.Doc);
  j["by"] = AssertionToJSON(t.By);
  return j;
}

Status ReadSignedTrust(const Json& j, SignedTrust& target) {
  std::string doc;
  // A copy, because ReadAssertion fills its target as soon as "by" decodes, while "doc" can still
  // fail after that.
  Assertion by = target.By;
  const auto read_by = [&by](const Json& v) { return ReadAssertion(v, by); };
  if (Status s = core::ReadFields(j, "signed trust", {{"doc", core::Text(doc)}, {"by", read_by}});
      !s) {
    return s;
  }
  core::Result<core::Bytes> d = core::Base64Decode(doc);
  if (!d) return core::Fail(core::Errorf("signed trust: \"doc\": {}", d.error()));
  target.Doc = std::move(*d);
  target.By = std::move(by);
  return {};
}

std::string ToJSON(const Assertion& a) {
  return core::Dump(AssertionToJSON(a));
}
std::string ToJSON(const SignedTrust& t) {
  return core::Dump(SignedTrustToJSON(t));
}

Status ParseAssertion(std::string_view text, Assertion& target) {
  core::Result<Json> j = core::ParseJSON(text, "assertion");
  if (!j) return core::Fail(j.error());
  return ReadAssertion(*j, target);
}

Status ParseSignedTrust(std::string_view text, SignedTrust& target) {
  core::Result<Json> j = core::ParseJSON(text, "signed trust");
  if (!j) return core::Fail(j.error());
  return ReadSignedTrust(*j, target);
}

core::Result<std::string> NormalizeFingerprint(std::string_view fingerprint) {
  const std::size_t space = fingerprint.find(' ');
  // Refuses a missing space and an empty side, so alg and value both hold text below.
  if (space == std::string_view::npos || space == 0 || space + 1 == fingerprint.size()) {
    return core::Fail(core::Error::New("passkey: fingerprint must be '<alg> <hex:hex...>'"));
  }
  std::string alg(fingerprint.substr(0, space));
  for (char& c : alg) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (alg != "sha-256") {
    return core::Fail(core::Error::New("passkey: fingerprint must be sha-256"));
  }
  const std::string_view value = fingerprint.substr(space + 1);
  std::vector<std::string_view> parts;
  for (std::size_t start = 0;;) {
    const std::size_t colon = value.find(':', start);
    // For the last piece colon is npos, and substr cuts the huge count back to the end of value.
    // An empty piece, as in "AB::CD", is counted too; the length check below refuses it.
    parts.push_back(value.substr(start, colon - start));
    if (colon == std::string_view::npos) break;
    start = colon + 1;
  }
  if (parts.size() != 32) {
    return core::Fail(core::Error::New("passkey: a sha-256 fingerprint has 32 bytes"));
  }
  std::string normal = alg + ' ';
  for (std::string_view part : parts) {
    if (part.size() != 2) {
      return core::Fail(core::Error::New("passkey: fingerprint has a malformed byte"));
    }
    // Only the success of the decoding matters; the digits themselves are copied, with a to f
    // raised to upper case.
    if (!core::HexDecode(part)) {
      return core::Fail(core::Error::New("passkey: fingerprint has a non-hex byte"));
    }
    for (char c : part)
      normal += (c >= 'a' && c <= 'f') ? static_cast<char>(c - 'a' + 'A') : c;
    normal += ':';
  }
  // Exactly 32 parts were added, so the last character is a surplus ":". The result has 8 + 32 * 3
  // - 1 = 103 characters.
  normal.pop_back();
  return normal;
}

}  // namespace ovrix::passkey
