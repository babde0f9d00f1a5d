/*
 * Splits a URL into its parts and writes text in percent-encoded form. ParseURL narrows one view
 * of the input step by step: the fragment comes off first, then the scheme, the query and the
 * authority, and what is left is the path. That order matters, since each cut relies on the
 * earlier ones having removed text that may hold the same delimiters. ParseAuthority fills the
 * user, host and port of the same URL, which the caller gets only if every step succeeds. The
 * encoders share one routine and differ in how they write a space.
 */
#include "core/url.h"

#include <algorithm>

#include "core/text.h"

namespace ovrix::core {
namespace {

bool IsAlpha(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool IsDigit(char c) {
  return c >= '0' && c <= '9';
}
bool IsHex(char c) {
  return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
bool IsUnreserved(char c) {
  return IsAlpha(c) || IsDigit(c) || c == '-' || c == '_' || c == '.' || c == '~';
}

// Needs a character that IsHex accepts; anything else gives a meaningless number.
int HexValue(char c) {
  if (IsDigit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

Result<std::string> PercentDecode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out += text[i];
      continue;
    }
    // Both digits must lie inside the text: "%4" has size 2, so 0 + 2 >= 2 fails before text[2] is
    // read.
    if (i + 2 >= text.size() || !IsHex(text[i + 1]) || !IsHex(text[i + 2])) {
      return Fail(Error::New("url: invalid percent-encoding in user information"));
    }
    // The first digit is the high half of the byte: "%4a" gives 4 << 4 | 10 = 74, the letter J.
    out += static_cast<char>(HexValue(text[i + 1]) << 4 | HexValue(text[i + 2]));
    i += 2;
  }
  return out;
}

// Characters of a registered host name (RFC 3986 reg-name without
// percent-encoding, which no host of ours needs).
bool IsHostChar(char c) {
  return IsUnreserved(c) || std::string_view("!$&'()*+,;=").find(c) != std::string_view::npos;
}

Status ParseAuthority(std::string_view authority, URL& url) {
  // The last "@" ends the user information, so "a@b@host" has user "a@b" and host "host".
  if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
    const std::string_view userinfo = authority.substr(0, at);
    authority.remove_prefix(at + 1);
    url.HasUserInfo = true;
    // The first colon ends the user name, so a password may hold more of them: "u:p:q" gives "u"
    // and "p:q". Splitting comes before decoding, so an encoded "%3A" in the name is not taken for
    // the separator.
    const std::size_t colon = userinfo.find(':');
    Result<std::string> user = PercentDecode(userinfo.substr(0, colon));
    if (!user) return Fail(user.error());
    url.User = std::move(*user);
    if (colon != std::string_view::npos) {
      Result<std::string> password = PercentDecode(userinfo.substr(colon + 1));
      if (!password) return Fail(password.error());
      url.Password = std::move(*password);
    }
  }

  std::string_view port;
  if (authority.starts_with('[')) {
    const std::size_t close = authority.find(']');
    if (close == std::string_view::npos) return Fail(Error::New("url: missing ']' in host"));
    url.Host = authority.substr(1, close - 1);
    const std::string_view rest = authority.substr(close + 1);
    if (!rest.empty() && !rest.starts_with(':')) {
      return Fail(Errorf("url: unexpected {} after host", Quote(rest)));
    }
    if (!rest.empty()) port = rest.substr(1);
    // Checks characters, not the structure of the address. "%" is let through and kept as written,
    // so a zone such as "fe80::1%eth0" passes.
    const bool ok = !url.Host.empty() && std::all_of(url.Host.begin(), url.Host.end(), [](char c) {
      return IsHex(c) || c == ':' || c == '.' || c == '%' || IsUnreserved(c);
    });
    if (!ok) return Fail(Errorf("url: invalid IPv6 host {}", Quote(url.Host)));
  } else {
    // An IPv6 address without brackets fails below: "::1" splits into host ":" and port "1", and a
    // colon is no host character.
    const std::size_t colon = authority.rfind(':');
    url.Host = authority.substr(0, colon);
    if (colon != std::string_view::npos) port = authority.substr(colon + 1);
    for (char c : url.Host) {
      if (!IsHostChar(c))
        return Fail(Errorf("url: invalid character {} in host name", Quote({&c, 1})));
    }
  }
  // Digits alone and at most five of them keep std::stoi from throwing or overflowing; "99999"
  // passes here and is refused by the range check. An empty port, as in "host:", is accepted and
  // skips that check, as std::stoi would throw on it.
  if (!std::all_of(port.begin(), port.end(), IsDigit) || port.size() > 5) {
    return Fail(Errorf("url: invalid port {} after host", Quote(port)));
  }
  if (!port.empty() && std::stoi(std::string(port)) > 65535) {
    return Fail(Errorf("url: invalid port {} after host", Quote(port)));
  }
  url.Port = port;
  return {};
}

}  // namespace

std::string URL::HostPort() const {
  // Among parsed hosts, only a bracketed one can hold a colon, so a colon means the brackets must
  // be put back: "::1" with port "443" gives "[::1]:443".
  std::string out = Host.find(':') != std::string::npos ? "[" + Host + "]" : Host;
  if (!Port.empty()) out += ":" + Port;
  return out;
}

std::string URL::PortOrDefault() const {
  if (!Port.empty()) return Port;
  // The comparison is case-sensitive and relies on the lower-casing in ParseURL; a URL filled in
  // by hand needs a lower-case Scheme.
  if (Scheme == "https" || Scheme == "wss") return "443";
  return "80";
}

Result<URL> ParseURL(std::string_view text) {
  for (char c : text) {
    // Where char is signed, bytes from 0x80 up are negative and would count as control characters
    // without the cast; with it, UTF-8 text passes.
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
      return Fail(Error::New("url: invalid control character in URL"));
    }
  }
  URL url;
  // A fragment may hold "?", "/" or ":", so it goes before those are searched for: "/a#b?c" has
  // fragment "b?c" and no query.
  if (const std::size_t hash = text.find('#'); hash != std::string_view::npos) {
    url.Fragment = text.substr(hash + 1);
    text = text.substr(0, hash);
  }

  // The scheme: a letter, then letters, digits, "+", "-" or ".", then ":".
  std::size_t colon = 0;
  while (colon < text.size() &&
         (IsAlpha(text[colon]) || (colon > 0 && (IsDigit(text[colon]) || text[colon] == '+' ||
                                                 text[colon] == '-' || text[colon] == '.')))) {
    ++colon;
  }
  // If the scan stopped at anything but a colon, there is no scheme and the text stays whole.
  // "localhost:8080" does have one by this rule: scheme "localhost", path "8080".
  if (colon < text.size() && text[colon] == ':') {
    if (colon == 0) return Fail(Error::New("url: missing protocol scheme"));
    url.Scheme = text.substr(0, colon);
    // Setting bit 0x20 lower-cases an ASCII letter ('H' 0x48 becomes 'h' 0x68) independently of
    // the locale.
    std::transform(url.Scheme.begin(), url.Scheme.end(), url.Scheme.begin(),
                   [](char c) { return IsAlpha(c) ? static_cast<char>(c | 0x20) : c; });
    text.remove_prefix(colon + 1);
  } else if (!text.empty() && text[0] == ':') {
    return Fail(Error::New("url: missing protocol scheme"));
  }

  if (const std::size_t q = text.find('?'); q != std::string_view::npos) {
    url.RawQuery = text.substr(q + 1);
    text = text.substr(0, q);
  }
  if (text.starts_with("//")) {
    text.remove_prefix(2);
    const std::size_t slash = text.find('/');
    if (Status s = ParseAuthority(text.substr(0, slash), url); !s) return Fail(s.error());
    // The slash stays as the first character of the path. The test is needed because substr throws
    // when given npos as its start.
    text = slash == std::string_view::npos ? std::string_view{} : text.substr(slash);
  }
  url.Path = text;
  return url;
}

namespace {

std::string Escape(std::string_view text, bool space_as_plus) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (IsUnreserved(c)) {
      out += c;
    } else if (c == ' ' && space_as_plus) {
      out += '+';
    } else {
      // Works on bytes, so a UTF-8 character becomes several escapes: C3 A9 gives "%C3%A9". The
      // unsigned value keeps the table index from going negative.
      const auto b = static_cast<unsigned char>(c);
      out += '%';
      out += kHex[b >> 4];
      out += kHex[b & 15];
    }
  }
  return out;
}

}  // namespace

std::string QueryEscape(std::string_view text) {
  return Escape(text, true);
}

std::string PercentEncode(std::string_view text) {
  return Escape(text, false);
}

std::string EncodeQuery(const std::map<std::string, std::string>& values) {
  std::string out;
  for (const auto& [key, value] : values) {  // std::map iterates in key order
    // After the first pair out holds at least its "=", even for an empty key and value, so the
    // separator is never missed. {"a": "x y", "b": ""} gives "a=x+y&b=".
    if (!out.empty()) out += '&';
    out += QueryEscape(key);
    out += '=';
    out += QueryEscape(value);
  }
  return out;
}

}  // namespace ovrix::core
