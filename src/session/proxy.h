// The proxy for an https connection, chosen from the environment as curl and
// most command-line tools choose it:
//
//   - https_proxy, then HTTPS_PROXY, then all_proxy, then ALL_PROXY: the first
//     one set and not empty names the proxy; an address without a scheme is
//     taken as http://;
//   - no_proxy, then NO_PROXY: a comma-separated list of hosts that are
//     reached directly. "*" matches every host; an entry matches the host
//     itself and every name under it (a leading "." is ignored); an entry with
//     a port matches only that port; IP addresses match as written, compared
//     without brackets.
//
// Only plain HTTP proxies (CONNECT tunnels) are supported; any other scheme is
// an error rather than a silent direct connection.
#ifndef OVRIX_SESSION_PROXY_H_
#define OVRIX_SESSION_PROXY_H_

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"

namespace ovrix::session {

// Looks up an environment variable; nullopt when it is not set.
using EnvLookup = std::function<std::optional<std::string>(const std::string& name)>;

// The process environment.
[[nodiscard]] std::optional<std::string> ProcessEnv(const std::string& name);

struct Proxy {
  std::string Host;  // without brackets
  std::string Port;
  // The value of a Proxy-Authorization header ("Basic ..."), or empty when the
  // proxy address carries no user. A secret: never log it.
  std::string Authorization;
};

// The proxy to reach host:port through, or nullopt for a direct connection.
// Errors name the variable and the problem, never the credentials.
[[nodiscard]] core::Result<std::optional<Proxy>> ProxyFor(const EnvLookup& env,
                                                          std::string_view host,
                                                          std::string_view port);

}  // namespace ovrix::session

#endif  // OVRIX_SESSION_PROXY_H_
