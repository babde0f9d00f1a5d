// Absolute URLs of the form scheme://[user[:password]@]host[:port][/path][?query][#fragment],
// and the standard encoding of URL queries.
//
// This is the subset the agent needs for server and proxy addresses: it
// refuses what it cannot represent (control characters, a bad port, stray
// characters in the host) rather than guessing.
#ifndef OVRIX_CORE_URL_H_
#define OVRIX_CORE_URL_H_

#include <map>
#include <string>
#include <string_view>

#include "core/error.h"

namespace ovrix::core {

struct URL {
  std::string Scheme;    // lower-cased
  std::string User;      // percent-decoded
  std::string Password;  // percent-decoded
  bool HasUserInfo = false;
  std::string Host;  // without brackets for IPv6 literals
  std::string Port;  // digits, or empty
  std::string Path;  // as written (percent-encoding kept)
  std::string RawQuery;
  std::string Fragment;

  // Host and port as written in an authority or a Host header:
  // "example.com:8443", "[::1]:443", "example.com".
  [[nodiscard]] std::string HostPort() const;
  // The port, or the scheme's default (443 for https and wss, 80 for http and ws).
  [[nodiscard]] std::string PortOrDefault() const;
};

// Parses text; errors read "url: ..." and never repeat the user information.
[[nodiscard]] Result<URL> ParseURL(std::string_view text);

// The query text of the given keys and values: keys in sorted order, each
// "key=value" with both percent-encoded (space as "+", everything outside
// A-Z a-z 0-9 - _ . ~ as %XX), joined by "&".
[[nodiscard]] std::string EncodeQuery(const std::map<std::string, std::string>& values);

// Percent-encoding of one query key or value, as EncodeQuery does it.
[[nodiscard]] std::string QueryEscape(std::string_view text);

// The percent-encoded form of text for any part of a URL (a user name or
// password, say): every byte but A-Z a-z 0-9 - _ . ~ as %XX, space included.
[[nodiscard]] std::string PercentEncode(std::string_view text);

}  // namespace ovrix::core

#endif  // OVRIX_CORE_URL_H_
