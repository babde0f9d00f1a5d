/*
 * Picks at most one proxy for a host and port out of environment variables, then turns its address
 * into a host, a port and a ready header value. The bypass list is checked before the address is
 * parsed, so a malformed proxy address causes no error for a host that is reached directly.
 * Variables come in through the lookup the caller passes, and nothing is kept between calls.
 */
#include "session/proxy.h"

#include <cstdlib>

#include "core/encoding.h"
#include "core/text.h"
#include "core/url.h"

namespace ovrix::session {
namespace {

// Changes only A to Z, whatever the locale; other bytes, such as those of UTF-8 text, pass
// through.
std::string Lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// The result is a view into the caller's buffer and must not outlive it. Text made of blanks alone
// gives an empty view.
std::string_view Trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
    text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t'))
    text.remove_suffix(1);
  return text;
}

// First variable of names that is set and not empty.
std::optional<std::pair<std::string, std::string>> FirstSet(
    const EnvLookup& env, std::initializer_list<const char*> names) {
  // The order of names is their priority. A variable holding only blanks counts as unset, so
  // https_proxy=" " falls through to HTTPS_PROXY. The name is returned too, so that errors can
  // tell which variable was used.
  for (const char* name : names) {
    if (std::optional<std::string> v = env(name); v && !Trim(*v).empty()) {
      return std::pair{std::string(name), std::string(Trim(*v))};
    }
  }
  return std::nullopt;
}

std::string_view Unbracket(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    return host.substr(1, host.size() - 2);
  }
  return host;
}

bool Bypassed(std::string_view no_proxy, std::string_view host, std::string_view port) {
  const std::string want = Lower(Unbracket(host));
  while (!no_proxy.empty()) {
    const std::size_t comma = no_proxy.find(',');
    std::string_view entry = Trim(no_proxy.substr(0, comma));
    // The list is shortened before any of the continues below, so skipping an entry still moves on
    // and the loop ends.
    no_proxy = comma == std::string_view::npos ? std::string_view{} : no_proxy.substr(comma + 1);
    if (entry.empty()) continue;
    if (entry == "*") return true;

    // "host:port" or "[v6]:port"; a bare IPv6 address has several colons and no port.
    std::string_view entry_port;
    // "[::1]:443" splits into "[::1]" and "443"; "[::1]" alone keeps an empty port.
    if (entry.front() == '[') {
      const std::size_t close = entry.find(']');
      if (close != std::string_view::npos && close + 1 < entry.size() && entry[close + 1] == ':') {
        entry_port = entry.substr(close + 2);
        entry = entry.substr(0, close + 1);
      }
    } else if (entry.find(':') == entry.rfind(':') && entry.find(':') != std::string_view::npos) {
      // First and last colon being the same means there is exactly one: "example.com:8443" is
      // split here, while "::1" stays whole.
      entry_port = entry.substr(entry.find(':') + 1);
      entry = entry.substr(0, entry.find(':'));
    }
    // An entry without a port covers all ports. Ports are compared as text, not as numbers.
    if (!entry_port.empty() && entry_port != port) continue;

    std::string name = Lower(Unbracket(entry));
    if (name.starts_with('.')) name.erase(0, 1);
    if (name.empty()) continue;
    if (want == name) return true;
    if (want.size() > name.size() && want.ends_with(name) &&
        want[want.size() - name.size() - 1] == '.') {
      return true;
    }
  }
  return false;
}

}  // namespace

std::optional<std::string> ProcessEnv(const std::string& name) {
  if (const char* v = std::getenv(name.c_str())) return std::string(v);
  return std::nullopt;
}

core::Result<std::optional<Proxy>> ProxyFor(const EnvLookup& env, std::string_view host,
                                            std::string_view port) {
  const auto chosen = FirstSet(env, {"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"});
  if (!chosen) return std::nullopt;
  if (const auto no_proxy = FirstSet(env, {"no_proxy", "NO_PROXY"});
      no_proxy && Bypassed(no_proxy->second, host, port)) {
    return std::nullopt;
  }

  const auto& [name, value] = *chosen;
  const std::string address = value.find("://") == std::string::npos ? "http://" + value : value;
  core::Result<core::URL> url = core::ParseURL(address);
  // An address that may hold a user name and password is never quoted in an
  // error, not even in part: the error is logged at every dial. A "/", "?" or
  // "#" inside the password ends the address's authority early, so an "@"
  // left in the path, query or fragment means the same.
  if (address.find('@') != std::string::npos && (!url || url->Path.find('@') != std::string::npos ||
                                                 url->RawQuery.find('@') != std::string::npos ||
                                                 url->Fragment.find('@') != std::string::npos)) {
    return core::Fail(core::Errorf(
        "proxy from {}: not a valid address (not shown: it holds a user name or password; "
        "escape \"/\", \"?\", \"#\" and \"@\" in them as %2F, %3F, %23 and %40)",
        name));
  }
  // An address that failed to parse has no "@" at this point, so the parser's own message may be
  // quoted.
  if (!url) return core::Fail(core::Errorf("proxy from {}: {}", name, url.error()));
  if (url->Scheme != "http") {
    return core::Fail(core::Errorf("proxy from {}: scheme {} is not supported, only http://", name,
                                   core::Quote(url->Scheme)));
  }
  if (url->Host.empty()) {
    return core::Fail(core::Errorf("proxy from {}: no host", name));
  }
  Proxy proxy{url->Host, url->Port.empty() ? "80" : url->Port, {}};
  if (url->HasUserInfo) {
    // User "a" with password "b" gives "Basic YTpi". The colon is there even when the password is
    // empty.
    proxy.Authorization =
        "Basic " + core::Base64Encode(core::AsBytes(url->User + ":" + url->Password));
  }
  return proxy;
}

}  // namespace ovrix::session
