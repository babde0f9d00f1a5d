#include "core/url.h"

#include <gtest/gtest.h>

namespace ovrix::core {
namespace {

TEST(URLTest, ParsesAbsoluteURLs) {
  const URL u = ParseURL("HTTPS://us%40er:p%3Ass@Example.com:8443/a/b?x=1&y=2#frag").value();
  EXPECT_EQ(u.Scheme, "https");
  EXPECT_TRUE(u.HasUserInfo);
  EXPECT_EQ(u.User, "us@er");
  EXPECT_EQ(u.Password, "p:ss");
  EXPECT_EQ(u.Host, "Example.com");
  EXPECT_EQ(u.Port, "8443");
  EXPECT_EQ(u.Path, "/a/b");
  EXPECT_EQ(u.RawQuery, "x=1&y=2");
  EXPECT_EQ(u.Fragment, "frag");
  EXPECT_EQ(u.HostPort(), "Example.com:8443");

  const URL v6 = ParseURL("https://[::1]/").value();
  EXPECT_EQ(v6.Host, "::1");
  EXPECT_EQ(v6.HostPort(), "[::1]");
  EXPECT_EQ(v6.PortOrDefault(), "443");

  // Without "//" there is no host: the caller decides what that means.
  EXPECT_EQ(ParseURL("https:example.com").value().Host, "");
  EXPECT_EQ(ParseURL("example.com").value().Scheme, "");
}

TEST(URLTest, RefusesWhatItCannotRepresent) {
  struct Case {
    const char* in;
    const char* error;
  };
  const Case cases[] = {
      {"https://host:port/", R"(url: invalid port "port" after host)"},
      {"https://host:99999/", R"(url: invalid port "99999" after host)"},
      {"https://ho st/", R"(url: invalid character " " in host name)"},
      {"https://[::1/", "url: missing ']' in host"},
      {"https://[::1]x/", R"(url: unexpected "x" after host)"},
      {"https://a\nb/", "url: invalid control character in URL"},
      {"://host", "url: missing protocol scheme"},
      {"https://user:%zz@host/", "url: invalid percent-encoding in user information"},
  };
  for (const Case& c : cases) {
    const Result<URL> r = ParseURL(c.in);
    ASSERT_FALSE(r.has_value()) << c.in;
    EXPECT_EQ(r.error().Message(), c.error) << c.in;
  }
}

TEST(URLTest, EncodesQueriesInKeyOrder) {
  EXPECT_EQ(EncodeQuery({{"role", "agent"}, {"caps", "lan1"}, {"resume", "a b+c/=&é~"}}),
            "caps=lan1&resume=a+b%2Bc%2F%3D%26%C3%A9~&role=agent");
  EXPECT_EQ(EncodeQuery({}), "");
}

TEST(PercentEncodeTest, KeepsOnlyUnreservedCharacters) {
  EXPECT_EQ(PercentEncode("aZ09-._~"), "aZ09-._~");
  EXPECT_EQ(PercentEncode(": /?#[]@!$&'()*+,;=%"),
            "%3A%20%2F%3F%23%5B%5D%40%21%24%26%27%28%29%2A%2B%2C%3B%3D%25");
  EXPECT_EQ(PercentEncode("\xc3\xa9\x01"), "%C3%A9%01");
  EXPECT_TRUE(PercentEncode("").empty());
}

}  // namespace
}  // namespace ovrix::core
