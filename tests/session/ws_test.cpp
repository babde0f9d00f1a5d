/*
 * Exercises the WebSocket signalling client against a TLS server run by the test itself. A handler
 * given to TestWSServer plays the server's side of a connection, and its return closes that
 * connection, so many handlers end with a long Read to keep it open. DialWS only checks the
 * address; Recv dials when there is no connection and then waits for one message. A failed Recv
 * drops the connection and the next one dials again, while Send uses only a connection that is
 * already up. After Close, Recv does not dial any more.
 */
#include "session/ws.h"

#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/signal.h"
#include "session/testing/proxy.h"
#include "session/testing/test_pki.h"
#include "session/testing/ws_server.h"
#include "session/trust.h"

namespace ovrix::session {
namespace {

using namespace std::chrono_literals;
using testing::TestConnectProxy;
using testing::TestPKI;
using testing::TestWSServer;
using Peer = testing::TestWSServer::Peer;

constexpr auto kPeerWait = 10s;

// Answers every lookup with "not set", so that proxy settings of the machine running the tests
// cannot redirect a dial.
EnvLookup NoEnv() {
  return [](const std::string&) -> std::optional<std::string> { return std::nullopt; };
}

// Short times let the timeouts show within a test. PongWait spans four ping intervals, so one late
// pong does not drop the connection. The "0.4s" in an expected error below is this PongWait.
WSOptions Quick() {
  WSOptions o;
  o.PingEvery = 100ms;
  o.PongWait = 400ms;
  o.DialLimit = 5s;
  o.WriteLimit = 5s;
  o.Env = NoEnv();
  return o;
}

class WSTest : public ::testing::Test {
 protected:
  // The path and query are there to be dropped. "localhost" must be in the server's certificate,
  // and the test CA is the one trusted. Nothing is dialled here; the first Recv does that.
  std::unique_ptr<WS> Client(std::uint16_t port, WSOptions options = Quick()) {
    auto ws = DialWS(fmt::format("https://localhost:{}/ignored?x=1", port),
                     TLSConfig{pki_.CAFile()}, std::move(options));
    EXPECT_TRUE(ws.has_value());
    return std::move(*ws);
  }

  TestPKI pki_;
};

TEST(DialWSTest, AddressRules) {
  struct Case {
    const char* address;
    const char* want;  // target, or the error text
  };
  // The scheme is matched in any case, the port and IPv6 brackets are kept, and path, query and
  // fragment give way to "/ws". A quote inside a refused address comes out escaped.
  const Case cases[] = {
      {"https://signal.example.com/some/path?q=1#f", "wss://signal.example.com/ws"},
      {"HTTPS://signal.example.com:8443", "wss://signal.example.com:8443/ws"},
      {"https://[2001:db8::1]:9/", "wss://[2001:db8::1]:9/ws"},
      {"http://signal.example.com",
       R"(server address "http://signal.example.com": must start with https://)"},
      {"wss://signal.example.com",
       R"(server address "wss://signal.example.com": must start with https://)"},
      {"https:///ws", R"(server address "https:///ws": must start with https://)"},
      {"signal.example.com", R"(server address "signal.example.com": must start with https://)"},
      {"ftp://x/\"q\"", R"(server address "ftp://x/\"q\"": must start with https://)"},
      {"https://a b", R"(server address: url: invalid character " " in host name)"},
      {"https://a\tb", "server address: url: invalid control character in URL"},
  };
  for (const Case& c : cases) {
    // The hosts need not exist, as no connection is made.
    const auto ws = DialWS(c.address, std::nullopt, WSOptions{});
    if (ws) {
      EXPECT_EQ((*ws)->Target(), c.want) << c.address;
    } else {
      EXPECT_EQ(ws.error().Message(), c.want) << c.address;
    }
  }
}

// Records what each connection's handshake asked for, in order.
class Targets {
 public:
  // Counts from 1: the result is the number of this connection, which handlers switch on to play a
  // different part on each dial. The lock is needed because handlers and test use the lists from
  // different threads.
  int Add(const Peer& peer) {
    std::lock_guard lock(mu_);
    targets_.push_back(peer.Target());
    headers_.push_back(peer.Headers());
    return static_cast<int>(targets_.size());
  }
  std::vector<std::string> All() {
    std::lock_guard lock(mu_);
    return targets_;
  }
  std::map<std::string, std::string> HeadersOf(std::size_t i) {
    std::lock_guard lock(mu_);
    return headers_.at(i);
  }

 private:
  std::mutex mu_;
  std::vector<std::string> targets_;
  std::vector<std::map<std::string, std::string>> headers_;
};

TEST_F(WSTest, QueryOfFirstDialAndOfRedialsAfterHello) {
  Targets seen;
  TestWSServer server(pki_.Issue({"localhost", "127.0.0.1"}), [&](Peer& peer) {
    switch (seen.Add(peer)) {
      case 1:
        (void)peer.Write(R"({"type":"hello","code":"123456789","resume":"tok/1 2"})");
        break;  // returning closes the connection
      case 2:
        (void)peer.Write(R"({"type":"hello","code":"123456789","resume":""})");
        break;
      default:
        (void)peer.Write(R"({"type":"peer-left"})");
        (void)peer.Read(kPeerWait);  // until the client goes
    }
  });
  auto ws = Client(server.Port());
  ws->SetTicket("T 1");

  auto hello = ws->Recv();
  ASSERT_TRUE(hello.has_value()) << hello.error().Message();
  EXPECT_EQ(hello->Code, "123456789");
  EXPECT_FALSE(ws->Recv().has_value());  // the server hung up
  ASSERT_TRUE(ws->Recv().has_value());   // redial; "hello" with an empty token
  EXPECT_FALSE(ws->Recv().has_value());
  auto third = ws->Recv();
  ASSERT_TRUE(third.has_value()) << third.error().Message();
  EXPECT_EQ(third->Type, "peer-left");
  EXPECT_TRUE(ws->Close().has_value());

  const std::vector<std::string> targets = seen.All();
  ASSERT_EQ(targets.size(), 3u);
  // Parameters come in alphabetical order and are form-encoded: a space becomes "+" and "/"
  // becomes "%2F". The ticket goes out on the first dial; once a "hello" has given a token,
  // "resume" is sent in its place.
  EXPECT_EQ(targets[0], "/ws?caps=lan1&role=agent&ticket=T+1");
  EXPECT_EQ(targets[1], "/ws?caps=lan1&resume=tok%2F1+2&role=agent");
  EXPECT_EQ(targets[2], targets[1]);  // an empty token changed nothing

  // A plain handshake: nothing of ours beyond what the protocol needs.
  const auto headers = seen.HeadersOf(0);
  EXPECT_EQ(headers.count("user-agent"), 0u);
  EXPECT_EQ(headers.count("sec-websocket-protocol"), 0u);
  EXPECT_EQ(headers.count("sec-websocket-extensions"), 0u);
  EXPECT_EQ(headers.at("host"), fmt::format("localhost:{}", server.Port()));
}

TEST_F(WSTest, SendWritesOneLineAndNeverDials) {
  std::promise<std::string> got;
  TestWSServer server(pki_.Issue({"localhost"}), [&](Peer& peer) {
    (void)peer.Write(R"({"type":"hello","code":"1"})");
    auto text = peer.Read(kPeerWait);
    // A failed read passes its error text on, so the test's wait on the future ends in that case
    // too.
    got.set_value(text ? *text : "read failed: " + text.error().Message());
    (void)peer.Read(kPeerWait);
  });
  auto ws = Client(server.Port());

  // No Recv has run yet, so there is no connection. Send must fail and not open one, which the
  // count of 0 shows.
  const core::Status early = ws->Send(protocol::Signal{.Type = "leave"});
  ASSERT_FALSE(early.has_value());
  EXPECT_TRUE(core::Is(early.error(), ErrNotConnected));
  EXPECT_EQ(server.Connections(), 0);

  ASSERT_TRUE(ws->Recv().has_value());
  ASSERT_TRUE(ws->Send(protocol::Signal{.Type = "accepted", .Viewer = "v1"}).has_value());
  EXPECT_EQ(got.get_future().get(), "{\"type\":\"accepted\",\"viewer\":\"v1\"}\n");
}

TEST_F(WSTest, BadMessagesDropTheConnection) {
  Targets seen;
  // The limit is 256 * 1024 = 262144 bytes. After each message the handler stays in Read, so it is
  // the client that drops the connection.
  TestWSServer server(pki_.Issue({"localhost"}), [&](Peer& peer) {
    switch (seen.Add(peer)) {
      case 1:
        (void)peer.WriteBinaryOrLarge(262145);  // one byte over the read limit
        break;
      case 2:
        (void)peer.Write("not json");
        break;
      default:
        (void)peer.Write(R"({"type":"hello"})");
    }
    (void)peer.Read(kPeerWait);
  });
  auto ws = Client(server.Port());
  const auto too_big = ws->Recv();
  ASSERT_FALSE(too_big.has_value());
  EXPECT_TRUE(too_big.error().Message().starts_with("read: ")) << too_big.error().Message();
  const auto garbled = ws->Recv();
  ASSERT_FALSE(garbled.has_value());
  EXPECT_EQ(garbled.error().Message(), "signal: not valid JSON");
  EXPECT_TRUE(ws->Recv().has_value());  // each failure was followed by a fresh dial
  EXPECT_EQ(seen.All().size(), 3u);
}

TEST_F(WSTest, SilentServerIsDroppedAfterTheReadDeadline) {
  core::Signal release;
  TestWSServer server(pki_.Issue({"localhost"}), [&](Peer&) {
    (void)release.WaitFor(kPeerWait);  // never reads, so never answers a ping
  });
  auto ws = Client(server.Port());
  const auto r = ws->Recv();
  // Frees the handler before the first ASSERT; an early return would otherwise leave it waiting
  // for up to kPeerWait.
  release.Set();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "read: no message or pong for 0.4s");
}

TEST_F(WSTest, PongsKeepAQuietConnectionAlive) {
  TestWSServer server(pki_.Issue({"localhost"}), [&](Peer& peer) {
    // Reading answers pings; nothing is sent for several read deadlines.
    (void)peer.Read(1500ms);
    (void)peer.Write(R"({"type":"end"})");
    (void)peer.Read(kPeerWait);
  });
  auto ws = Client(server.Port());
  // The handler reads for 1500 ms, more than three times the 400 ms PongWait, so Recv gets the
  // message only if pongs push the deadline back.
  const auto r = ws->Recv();
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  EXPECT_EQ(r->Type, "end");
}

TEST_F(WSTest, ServerClosingMidReadFailsTheRead) {
  TestWSServer server(pki_.Issue({"localhost"}), [&](Peer& peer) {
    std::this_thread::sleep_for(50ms);
    peer.CloseAbruptly();
  });
  auto ws = Client(server.Port());
  const auto r = ws->Recv();
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Message().starts_with("read: ")) << r.error().Message();
  // The broken connection is gone for Send as well, which reports that and does not redial.
  EXPECT_TRUE(core::Is(ws->Send(protocol::Signal{.Type = "leave"}).error(), ErrNotConnected));
}

TEST_F(WSTest, CloseAbandonsADialInFlight) {
  testing::SilentTCPServer silent;  // takes the connection, never answers the TLS hello
  auto ws = Client(silent.Port());
  // Recv blocks in the TLS handshake, so it runs on another thread while this one closes. At 100
  // ms the 5 s DialLimit is far from used up, so the error must come from Close.
  auto recv = std::async(std::launch::async, [&] { return ws->Recv(); });
  std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(ws->Close().has_value());
  const auto r = recv.get();
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(core::Is(r.error(), ErrSignallingClosed)) << r.error().Message();
  EXPECT_TRUE(core::Is(ws->Recv().error(), ErrSignallingClosed));
  EXPECT_TRUE(core::Is(ws->Send(protocol::Signal{.Type = "leave"}).error(), ErrNotConnected));
}

TEST_F(WSTest, DialHasATimeLimit) {
  testing::SilentTCPServer silent;
  WSOptions options = Quick();
  // The limit covers the handshake too, since this server takes the connection and then says
  // nothing. 200 ms reads "0.2s" in the error.
  options.DialLimit = 200ms;
  auto ws = Client(silent.Port(), options);
  const auto r = ws->Recv();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "connect: dial timed out after 0.2s");
}

// A name server that does not answer: the lookup never returns by itself.
// Neither the dial's limit nor closing the client waits for it.
TEST_F(WSTest, AHangingNameLookupHoldsUpNeitherTheDialNorTheClose) {
  // The BeforeResolve hook may still be running after the client is destroyed; shared ownership
  // keeps both signals valid for it.
  struct hang {
    core::Signal entered;
    core::Signal release;
  };
  for (const bool close : {false, true}) {
    SCOPED_TRACE(close ? "closed while resolving" : "dial limit while resolving");
    auto h = std::make_shared<hang>();
    WSOptions options = Quick();
    // In the closing round the limit is 60 s, beyond the 20 s wait below, so it cannot be the
    // limit that ends the dial.
    options.DialLimit = close ? 60s : 200ms;
    options.BeforeResolve = [h] {
      h->entered.Set();
      (void)h->release.WaitFor(60s);
    };
    auto ws = Client(1, options);
    auto recv = std::async(std::launch::async, [&] { return ws->Recv(); });
    ASSERT_TRUE(h->entered.WaitFor(10s));
    if (close) {
      EXPECT_TRUE(ws->Close().has_value());
    }
    // 20 s is less than the 60 s the hook waits, so an answer in time cannot be due to the lookup
    // coming back.
    const bool answered = recv.wait_for(20s) == std::future_status::ready;
    // Runs on a thread of its own, so a destructor that blocks shows as a timeout.
    auto gone = std::async(std::launch::async, [&] { ws.reset(); });
    const bool destroyed = gone.wait_for(20s) == std::future_status::ready;
    h->release.Set();  // lets a faulty client finish, so that the test ends
    EXPECT_TRUE(answered) << "the dial waited for the lookup";
    EXPECT_TRUE(destroyed) << "destroying the client waited for the lookup";
    const auto r = recv.get();
    ASSERT_FALSE(r.has_value());
    if (close) {
      EXPECT_TRUE(core::Is(r.error(), ErrSignallingClosed)) << r.error().Message();
    } else {
      EXPECT_EQ(r.error().Message(), "connect: dial timed out after 0.2s");
    }
  }
}

TEST_F(WSTest, RefusesCertificatesThatDoNotVerify) {
  struct Case {
    const char* what;
    testing::KeyPair cert;
    const char* reason;
  };
  // Each certificate has one reason to be refused: the first names the right host but has no
  // trusted issuer, the second comes from the trusted CA for another name.
  const Case cases[] = {
      {"self-signed", TestPKI::SelfSigned({"localhost"}), "self-signed certificate"},
      {"another host", pki_.Issue({"elsewhere.example"}), "hostname mismatch"},
  };
  for (const Case& c : cases) {
    TestWSServer server(c.cert, [](Peer& peer) { (void)peer.Read(kPeerWait); });
    auto ws = Client(server.Port());
    const auto r = ws->Recv();
    ASSERT_FALSE(r.has_value()) << c.what;
    const std::string& text = r.error().Message();
    EXPECT_TRUE(text.starts_with("connect: tls handshake: ")) << text;
    EXPECT_NE(text.find(c.reason), std::string::npos) << text;
    EXPECT_EQ(server.Connections(), 0) << c.what;
  }
}

#ifdef _WIN32
// On Windows the roots are the system's ROOT store (under Wine, filled from
// the host's roots); a server whose CA is not among them is refused.
TEST_F(WSTest, DefaultTrustStoreIsTheSystemRootStore) {
  const std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx(SSL_CTX_new(TLS_client_method()),
                                                              SSL_CTX_free);
  ASSERT_TRUE(ctx);
  const core::Status trusted = TrustSystemRoots(ctx.get());
  ASSERT_TRUE(trusted.has_value()) << trusted.error().Message();
  // An empty store would refuse the server below as well, so roots must be present for that
  // refusal to tell anything.
  EXPECT_GT(sk_X509_OBJECT_num(X509_STORE_get0_objects(SSL_CTX_get_cert_store(ctx.get()))), 0);

  TestWSServer server(pki_.Issue({"localhost"}), [](Peer& peer) { (void)peer.Read(kPeerWait); });
  auto untrusting =
      DialWS(fmt::format("https://localhost:{}", server.Port()), std::nullopt, Quick()).value();
  EXPECT_FALSE(untrusting->Recv().has_value());
}
#else
TEST_F(WSTest, DefaultTrustStoreHonoursSSLCertFile) {
  TestWSServer server(pki_.Issue({"localhost"}), [](Peer& peer) {
    (void)peer.Write(R"({"type":"hello"})");
    (void)peer.Read(kPeerWait);
  });
  const std::string address = fmt::format("https://localhost:{}", server.Port());

  // With no CA file given the default store is used, and it does not hold the test CA.
  auto untrusting = DialWS(address, std::nullopt, Quick()).value();
  EXPECT_FALSE(untrusting->Recv().has_value());

  ::setenv("SSL_CERT_FILE", pki_.CAFile().c_str(), 1);
  // The variable is set in the process environment, as the Env of Quick() finds nothing. It stays
  // set over both DialWS and Recv and is removed before the result is checked.
  auto trusting = DialWS(address, std::nullopt, Quick()).value();
  const auto r = trusting->Recv();
  ::unsetenv("SSL_CERT_FILE");
  EXPECT_TRUE(r.has_value()) << r.error().Message();
}
#endif

TEST_F(WSTest, TunnelsThroughAProxyFromTheEnvironment) {
  TestWSServer server(pki_.Issue({"localhost"}), [](Peer& peer) {
    (void)peer.Write(R"({"type":"hello"})");
    (void)peer.Read(kPeerWait);
  });
  TestConnectProxy proxy("Basic dXNlcjpwQHNz");  // user:p@ss
  const auto env_with = [&](std::string password) {
    WSOptions options = Quick();
    // Copies the password and port, since the options outlive this call. NO_PROXY lists another
    // host, so localhost still goes through the proxy.
    options.Env = [=, port = proxy.Port()](const std::string& name) -> std::optional<std::string> {
      if (name == "HTTPS_PROXY") return fmt::format("http://user:{}@127.0.0.1:{}", password, port);
      if (name == "NO_PROXY") return "example.com";
      return std::nullopt;
    };
    return options;
  };

  // "%40" stands for "@" and has to be decoded before the credentials are encoded for the header.
  auto ws = Client(server.Port(), env_with("p%40ss"));
  const auto r = ws->Recv();
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  ASSERT_EQ(proxy.Requests().size(), 1u);
  EXPECT_EQ(proxy.Requests()[0], fmt::format("CONNECT localhost:{} HTTP/1.1", server.Port()));
  EXPECT_EQ(proxy.Authorizations()[0], "Basic dXNlcjpwQHNz");

  auto refused = Client(server.Port(), env_with("wrong"));
  const auto denied = refused->Recv();
  ASSERT_FALSE(denied.has_value());
  EXPECT_TRUE(denied.error().Message().starts_with("connect: proxy refused the tunnel: 407"))
      << denied.error().Message();
  // The proxy's address carries the password, and the error text must not repeat it.
  EXPECT_EQ(denied.error().Message().find("wrong"), std::string::npos);
}

}  // namespace
}  // namespace ovrix::session
