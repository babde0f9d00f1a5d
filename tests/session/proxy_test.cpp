#include "session/proxy.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

namespace ovrix::session {
namespace {

EnvLookup Env(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](const std::string& name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

TEST(ProxyForTest, ChoosesTheVariableLikeCommandLineTools) {
  struct Case {
    const char* what;
    std::map<std::string, std::string> env;
    const char* host;
    std::optional<std::string> want;  // "host:port", or nullopt for direct
  };
  const Case cases[] = {
      {"nothing set", {}, "example.com", std::nullopt},
      {"lower case first", {{"https_proxy", "a:1"}, {"HTTPS_PROXY", "b:2"}}, "example.com", "a:1"},
      {"upper case", {{"HTTPS_PROXY", "http://b:2"}}, "example.com", "b:2"},
      {"empty means unset", {{"https_proxy", " "}, {"ALL_PROXY", "c:3"}}, "example.com", "c:3"},
      {"default port", {{"https_proxy", "http://proxy.lan"}}, "example.com", "proxy.lan:80"},
      {"IPv6 proxy", {{"https_proxy", "http://[fd00::1]:3128"}}, "example.com", "fd00::1:3128"},
      {"no_proxy star", {{"https_proxy", "a:1"}, {"no_proxy", "*"}}, "example.com", std::nullopt},
      {"no_proxy suffix",
       {{"https_proxy", "a:1"}, {"NO_PROXY", "x.org, .Example.com"}},
       "signal.example.com",
       std::nullopt},
      {"no_proxy exact",
       {{"https_proxy", "a:1"}, {"no_proxy", "example.com"}},
       "EXAMPLE.com",
       std::nullopt},
      {"no_proxy is not a substring match",
       {{"https_proxy", "a:1"}, {"no_proxy", "ample.com"}},
       "example.com",
       "a:1"},
      {"no_proxy port must match",
       {{"https_proxy", "a:1"}, {"no_proxy", "example.com:8443"}},
       "example.com",
       "a:1"},
      {"no_proxy with the right port",
       {{"https_proxy", "a:1"}, {"no_proxy", "example.com:443"}},
       "example.com",
       std::nullopt},
      {"no_proxy IPv6", {{"https_proxy", "a:1"}, {"no_proxy", "[::1]"}}, "::1", std::nullopt},
      {"loopback is proxied unless listed", {{"https_proxy", "a:1"}}, "127.0.0.1", "a:1"},
  };
  for (const Case& c : cases) {
    const core::Result<std::optional<Proxy>> got = ProxyFor(Env(c.env), c.host, "443");
    ASSERT_TRUE(got.has_value()) << c.what << ": " << got.error().Message();
    if (!c.want) {
      EXPECT_FALSE(got->has_value()) << c.what;
      continue;
    }
    ASSERT_TRUE(got->has_value()) << c.what;
    EXPECT_EQ((*got)->Host + ":" + (*got)->Port, *c.want) << c.what;
    EXPECT_EQ((*got)->Authorization, "") << c.what;
  }
}

TEST(ProxyForTest, CredentialsBecomeBasicAuthorization) {
  const auto got = ProxyFor(Env({{"https_proxy", "http://us%3Aer:p%40ss@proxy:8080"}}), "h", "443");
  ASSERT_TRUE(got.has_value() && got->has_value());
  EXPECT_EQ((*got)->Authorization, "Basic dXM6ZXI6cEBzcw==");  // "us:er:p@ss"
}

TEST(ProxyForTest, RefusesProxiesItCannotUseWithoutNamingSecrets) {
  const auto socks = ProxyFor(Env({{"ALL_PROXY", "socks5://user:secret@proxy:1080"}}), "h", "443");
  ASSERT_FALSE(socks.has_value());
  EXPECT_EQ(socks.error().Message(),
            R"(proxy from ALL_PROXY: scheme "socks5" is not supported, only http://)");
  const auto bad = ProxyFor(Env({{"https_proxy", "http://proxy:port"}}), "h", "443");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Message(),
            R"(proxy from https_proxy: url: invalid port "port" after host)");

  // Addresses with user information: no part of them in the error, even where
  // a character of the password cuts the address short.
  const char* const with_secrets[] = {
      "http://user:secret@proxy:port",     // bad port after credentials
      "http://user:se/cret@proxy:8080",    // "/" ends the authority inside the password
      "http://user:se?cret@proxy:8080",    // "?" likewise
      "http://user:se#cret@proxy:8080",    // "#" likewise
      "http://user:12/secret@proxy:8080",  // cut to a valid-looking "user:12"
      "http://user:secret@pro%xy:8080",    // a character no host may hold
      "http://us%zzer:secret@proxy:8080",  // bad escape
      "http://user:secret@[::1:8080",      // unclosed IPv6 host
  };
  for (const char* address : with_secrets) {
    const auto got = ProxyFor(Env({{"HTTPS_PROXY", address}}), "h", "443");
    ASSERT_FALSE(got.has_value()) << address;
    const std::string message = got.error().Message();
    EXPECT_TRUE(message.starts_with("proxy from HTTPS_PROXY: not a valid address (not shown"))
        << message;
    for (const char* part : {"secret", "cret", ":12", "proxy:", "8080", "%xy"}) {
      EXPECT_EQ(message.find(part), std::string::npos) << part << " in " << message;
    }
  }
}

}  // namespace
}  // namespace ovrix::session
