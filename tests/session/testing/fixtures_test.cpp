// The test peers themselves, checked with OpenSSL and with a plain Beast
// WebSocket client that trusts the test CA.
#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <utility>  // before Asio: Boost 1.74's awaitable.hpp uses it without including it
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "core/cancel.h"
#include "core/error.h"
#include "session/testing/proxy.h"
#include "session/testing/test_pki.h"
#include "session/testing/ws_server.h"

namespace ovrix::testing {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace ssl = boost::asio::ssl;
namespace websocket = boost::beast::websocket;
using tcp = boost::asio::ip::tcp;
using boost::system::error_code;

// Guards every wait of these tests; none should come near it.
constexpr auto kLimit = std::chrono::seconds(10);

// Runs one asynchronous operation on `io` to its end. If it has not ended
// within kLimit, closes `socket` so that it ends with an error.
template <typename Start>
error_code RunOne(asio::io_context& io, tcp::socket& socket, Start&& start) {
  // The handler below writes to these two locals by reference, so the function must not return
  // before it has run. That is why the timeout path closes the socket and runs the loop again
  // instead of just giving up.
  bool done = false;
  error_code result;
  // The trailing auto&&... swallows whatever else an operation reports, such as a byte count, so
  // one handler fits connects, reads and writes alike.
  start([&done, &result](const error_code& ec, auto&&...) {
    result = ec;
    done = true;
  });
  // An io_context that has run out of work stays stopped, so it must be restarted before it can
  // run the next operation.
  io.restart();
  io.run_for(kLimit);
  if (!done) {
    error_code ignored;
    socket.close(ignored);
    io.restart();
    io.run();
  }
  return result;
}

// A value that a server's handler hands to the test's thread.
template <typename T>
class Handoff {
 public:
  // Call at most once: a second set_value on the same promise throws, here on the server's handler
  // thread.
  void Put(T value) { promise_.set_value(std::move(value)); }
  // The value, or nullopt if none came within kLimit.
  std::optional<T> Take() {
    // Call once as well, since get() leaves the future without a state. The bounded wait turns a
    // handler that never reports into a failed assertion.
    if (future_.wait_for(kLimit) != std::future_status::ready) return std::nullopt;
    return future_.get();
  }

 private:
  std::promise<T> promise_;
  std::future<T> future_ = promise_.get_future();
};

// A refusal seen by the client's certificate check.
struct VerifyFailure {
  int error = 0;  // X509_V_ERR_*, X509_V_OK when only the name was wrong
  int depth = 0;
  bool preverified = false;
};

// A Beast WebSocket client over TLS that trusts the test CA and checks that
// the server's certificate names `host`, run one operation at a time on the
// test's thread.
class Client {
 public:
  // Beast calls the control callback while a read processes incoming frames. A pong that has
  // reached the socket therefore shows up in Pongs() only after a later Receive() has passed over
  // it. The callback captures this, so a Client must stay where it was built.
  explicit Client(const TestPKI& pki, std::string host = "localhost")
      : host_(std::move(host)), tls_(TrustingContext(pki)) {
    ws_.control_callback([this](websocket::frame_type kind, beast::string_view payload) {
      if (kind == websocket::frame_type::pong) pongs_.emplace_back(payload);
    });
  }

  websocket::stream<ssl::stream<tcp::socket>>& Ws() { return ws_; }
  tcp::socket& Socket() { return beast::get_lowest_layer(ws_); }
  const std::vector<VerifyFailure>& Failures() const { return failures_; }
  const std::vector<std::string>& Pongs() const { return pongs_; }

  error_code Connect(std::uint16_t port) {
    error_code ec = Run([&](auto done) {
      Socket().async_connect(tcp::endpoint(asio::ip::address_v4::loopback(), port), done);
    });
    if (!ec) Socket().set_option(tcp::no_delay(true), ec);
    return ec;
  }

  // Writes a request head by hand and reads the answer up to its empty line.
  error_code Request(const std::string& head, std::string& answer) {
    if (error_code ec =
            Run([&](auto done) { asio::async_write(Socket(), asio::buffer(head), done); })) {
      return ec;
    }
    answer.clear();
    // The read may take in bytes beyond the empty line, and they stay in answer. After a CONNECT
    // this loses nothing of the tunnel, because in TLS the client speaks first and Tls() has not
    // been called yet.
    return Run([&](auto done) {
      asio::async_read_until(Socket(), asio::dynamic_buffer(answer), "\r\n\r\n", done);
    });
  }

  // Reads until the peer closes the TCP connection.
  error_code ReadToEnd(std::string& rest) {
    // A growing buffer gives the read no size at which it is complete, so it ends with an error;
    // eof is the result of an orderly close.
    return Run([&](auto done) { asio::async_read(Socket(), asio::dynamic_buffer(rest), done); });
  }

  // The TLS handshake with SNI and the host name check, on a connected socket.
  error_code Tls() {
    SetServerName(ws_.next_layer().native_handle(), host_);
    // OpenSSL calls this for the certificates of the chain. The wrapped check passes a failed
    // chain result on and compares the name only at depth 0, so a name mismatch is recorded as
    // preverified with depth 0, and a broken chain as not preverified. Returning false makes the
    // handshake fail with a certificate verification error.
    ws_.next_layer().set_verify_callback([this, check = ssl::host_name_verification(host_)](
                                             bool preverified, ssl::verify_context& ctx) {
      const bool ok = check(preverified, ctx);
      if (!ok) {
        failures_.push_back(VerifyFailure{X509_STORE_CTX_get_error(ctx.native_handle()),
                                          X509_STORE_CTX_get_error_depth(ctx.native_handle()),
                                          preverified});
      }
      return ok;
    });
    return Run(
        [&](auto done) { ws_.next_layer().async_handshake(ssl::stream_base::client, done); });
  }

  error_code Upgrade(std::uint16_t port, const std::string& target) {
    // The extra header lets a test check that the server reports request headers; the server
    // stores the name lower-cased, as x-ovrix-test.
    ws_.set_option(websocket::stream_base::decorator(
        [](websocket::request_type& request) { request.set("X-Ovrix-Test", "fixture"); }));
    return Run(
        [&](auto done) { ws_.async_handshake(host_ + ":" + std::to_string(port), target, done); });
  }

  // Connect, TLS and WebSocket handshakes.
  error_code Open(std::uint16_t port, const std::string& target = "/ws") {
    if (error_code ec = Connect(port)) return ec;
    if (error_code ec = Tls()) return ec;
    return Upgrade(port, target);
  }

  error_code Send(std::string_view text) {
    ws_.text(true);
    return Run([&](auto done) { ws_.async_write(asio::buffer(text), done); });
  }

  // One text message in two frames.
  error_code SendInTwoFrames(std::string_view first, std::string_view second) {
    ws_.text(true);
    // False sends a frame without the final bit and true ends the message, so the server sees a
    // text frame followed by a continuation frame.
    if (error_code ec =
            Run([&](auto done) { ws_.async_write_some(false, asio::buffer(first), done); })) {
      return ec;
    }
    return Run([&](auto done) { ws_.async_write_some(true, asio::buffer(second), done); });
  }

  error_code Receive(std::string& text) {
    beast::flat_buffer buffer;
    const error_code ec = Run([&](auto done) { ws_.async_read(buffer, done); });
    // Replaces text even when the read failed; it then holds whatever part had arrived, possibly
    // nothing.
    text = beast::buffers_to_string(buffer.data());
    return ec;
  }

  error_code Ping(std::string_view payload) {
    // ping_data has a fixed capacity of 125 bytes, the limit of a control frame; a longer payload
    // makes assign throw.
    websocket::ping_data data;
    data.assign(payload.data(), payload.size());
    return Run([&](auto done) { ws_.async_ping(data, done); });
  }

  error_code Close() {
    // Sends the close frame, reads until the server's own arrives and then tears down TLS, so
    // success means that both layers ended in order.
    return Run([&](auto done) { ws_.async_close(websocket::close_code::normal, done); });
  }

 private:
  template <typename Start>
  error_code Run(Start&& start) {
    return RunOne(io_, Socket(), std::forward<Start>(start));
  }

  // The stream copies the context's settings when it is made, so the
  // context must be complete before.
  static ssl::context TrustingContext(const TestPKI& pki) {
    ssl::context tls(ssl::context::tls_client);
    tls.set_verify_mode(ssl::verify_peer);
    tls.load_verify_file(pki.CAFile());
    return tls;
  }

  // SSL_set_tlsext_host_name is a macro with a C-style cast.
  static void SetServerName(SSL* ssl, const std::string& host) {
    SSL_ctrl(ssl, SSL_CTRL_SET_TLSEXT_HOSTNAME, TLSEXT_NAMETYPE_host_name,
             const_cast<char*>(host.c_str()));
  }

  std::string host_;
  asio::io_context io_;
  ssl::context tls_;
  // Built from io_ and tls_, so both must be declared before it; they are then also destroyed
  // after it.
  websocket::stream<ssl::stream<tcp::socket>> ws_{io_, tls_};
  std::vector<VerifyFailure> failures_;
  std::vector<std::string> pongs_;
};

// OpenSSL packs library and reason into one value, so the reason is extracted before it is
// compared. The category is tested first because the same number means something else in another
// category.
bool IsVerifyFailure(const error_code& ec) {
  return ec.category() == asio::error::get_ssl_category() &&
         ERR_GET_REASON(static_cast<unsigned long>(ec.value())) == SSL_R_CERTIFICATE_VERIFY_FAILED;
}

// A handler that sends every message back until the connection ends.
void Echo(TestWSServer::Peer& peer) {
  // Read() also fails once the client has closed, which is the normal way out of the loop; the
  // server finishes the connection when the handler returns.
  for (;;) {
    core::Result<std::string> message = peer.Read(kLimit);
    if (!message || !peer.Write(*message)) return;
  }
}

// OpenSSL objects read back from PEM.

struct FreeCert {
  void operator()(X509* p) const { X509_free(p); }
};
struct FreeKey {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
using Cert = std::unique_ptr<X509, FreeCert>;
using Key = std::unique_ptr<EVP_PKEY, FreeKey>;

// The BIO only reads from pem's memory, while the parsed certificate is a separate object, so the
// BIO can be freed at once. Text that is not a PEM certificate gives a null Cert, which the
// callers assert against.
Cert ReadCert(const std::string& pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  Cert cert(PEM_read_bio_X509(bio, nullptr, nullptr, nullptr));
  BIO_free(bio);
  return cert;
}

Key ReadKey(const std::string& pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  Key key(PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr));
  BIO_free(bio);
  return key;
}

// X509_V_OK if `cert` chains to the CA in `ca_file` and may serve TLS, else
// the X509_V_ERR_* code of the first problem.
int VerifyServerCert(const std::string& ca_file, X509* cert) {
  // The store holds only what ca_file contains and no intermediates are passed in, so the issuer
  // of the leaf has to be found in that file. If a setup step fails, the result stays
  // X509_V_ERR_UNSPECIFIED, which no test expects.
  X509_STORE* store = X509_STORE_new();
  X509_STORE_CTX* ctx = X509_STORE_CTX_new();
  int result = X509_V_ERR_UNSPECIFIED;
  if (store && ctx && X509_STORE_load_file(store, ca_file.c_str()) == 1 &&
      X509_STORE_CTX_init(ctx, store, cert, nullptr) == 1 &&
      X509_STORE_CTX_set_purpose(ctx, X509_PURPOSE_SSL_SERVER) == 1) {
    result = X509_verify_cert(ctx) == 1 ? X509_V_OK : X509_STORE_CTX_get_error(ctx);
  }
  X509_STORE_CTX_free(ctx);
  X509_STORE_free(store);
  return result;
}

bool HostMatches(X509* cert, const std::string& host) {
  // Besides 1 for a match and 0 for none the call can return negative error codes, so only 1
  // counts.
  return X509_check_host(cert, host.data(), host.size(), 0, nullptr) == 1;
}

bool IPMatches(X509* cert, const std::string& ip) {
  return X509_check_ip_asc(cert, ip.c_str(), 0) == 1;
}

std::string ReadFile(const std::string& path) {
  // A file that cannot be opened yields an empty string, so comparing it with the expected content
  // fails.
  std::ifstream in(path, std::ios::binary);
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

// The inner scope destroys both PKIs, so the last check looks at the folder after the destructor
// has run. Two are alive at once to show that they share neither the folder nor the CA.
TEST(TestPKITest, CAIsWrittenToAFolderOfItsOwnRemovedWithIt) {
  std::filesystem::path folder;
  {
    TestPKI pki;
    TestPKI other;
    folder = std::filesystem::path(pki.CAFile()).parent_path();
    EXPECT_EQ(ReadFile(pki.CAFile()), pki.CAPem());
    EXPECT_NE(folder, std::filesystem::path(other.CAFile()).parent_path());
    EXPECT_NE(pki.CAPem(), other.CAPem());

    Cert ca = ReadCert(pki.CAPem());
    ASSERT_TRUE(ca);
    EXPECT_EQ(X509_check_ca(ca.get()), 1);
    EXPECT_NE(X509_get_extension_flags(ca.get()) & EXFLAG_CA, 0u);
    EXPECT_NE(X509_get_key_usage(ca.get()) & KU_KEY_CERT_SIGN, 0u);
    EXPECT_NE(X509_get_extension_flags(ca.get()) & EXFLAG_SS, 0u);  // self-signed
  }
  EXPECT_FALSE(std::filesystem::exists(folder)) << folder;
}

TEST(TestPKITest, IssuedLeafChainsToTheCAWithIPAndDNSNames) {
  TestPKI pki;
  const KeyPair pair = pki.Issue({"localhost", "127.0.0.1", "::1", "agent.test"});
  Cert leaf = ReadCert(pair.cert_pem);
  Key key = ReadKey(pair.key_pem);
  ASSERT_TRUE(leaf);
  ASSERT_TRUE(key);

  EXPECT_EQ(VerifyServerCert(pki.CAFile(), leaf.get()), X509_V_OK);
  EXPECT_EQ(X509_check_private_key(leaf.get(), key.get()), 1);
  EXPECT_EQ(X509_check_ca(leaf.get()), 0);
  EXPECT_NE(X509_get_extended_key_usage(leaf.get()) & XKU_SSL_SERVER, 0u);
  EXPECT_EQ(X509_get_signature_nid(leaf.get()), NID_ecdsa_with_SHA256);
  EXPECT_EQ(EVP_PKEY_get_base_id(key.get()), EVP_PKEY_EC);
  std::array<char, 64> group{};
  ASSERT_EQ(EVP_PKEY_get_group_name(key.get(), group.data(), group.size(), nullptr), 1);
  EXPECT_STREQ(group.data(), "prime256v1");

  EXPECT_TRUE(HostMatches(leaf.get(), "localhost"));
  EXPECT_TRUE(HostMatches(leaf.get(), "agent.test"));
  EXPECT_TRUE(IPMatches(leaf.get(), "127.0.0.1"));
  EXPECT_TRUE(IPMatches(leaf.get(), "::1"));
  // Addresses are IP names only, and nothing else matches.
  EXPECT_FALSE(HostMatches(leaf.get(), "127.0.0.1"));
  EXPECT_FALSE(HostMatches(leaf.get(), "other.test"));
  EXPECT_FALSE(IPMatches(leaf.get(), "127.0.0.2"));
}

// Key and host name are in order, so the chain is the only thing left for verification to refuse.
// The error is the one for a leaf that is its own issuer and is not in the trusted store.
TEST(TestPKITest, SelfSignedLeafDoesNotChainToTheCA) {
  TestPKI pki;
  const KeyPair pair = TestPKI::SelfSigned({"localhost"});
  Cert leaf = ReadCert(pair.cert_pem);
  Key key = ReadKey(pair.key_pem);
  ASSERT_TRUE(leaf);
  ASSERT_TRUE(key);
  EXPECT_EQ(X509_check_private_key(leaf.get(), key.get()), 1);
  EXPECT_TRUE(HostMatches(leaf.get(), "localhost"));
  EXPECT_EQ(VerifyServerCert(pki.CAFile(), leaf.get()), X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT);
}

class TestWSServerTest : public ::testing::Test {
 protected:
  // Constructed before the test body and destroyed after it, so servers and clients declared in
  // the body can use its CA file throughout.
  TestPKI pki_;
};

// What the handler observed, in one value to hand over. The results start as failures, so a step
// that was skipped shows up as "not read" instead of as an empty success.
struct Handshake {
  std::string target;
  std::map<std::string, std::string> headers;
  core::Result<std::string> first = core::Fail(core::Error::New("not read"));
  core::Result<std::string> after_close = core::Fail(core::Error::New("not read"));
  std::optional<std::uint16_t> close_code;
};

TEST_F(TestWSServerTest, ExchangesMessagesAndReportsTheHandshake) {
  // Declared before the server, whose destructor joins the handler thread: the handler can then
  // still use it if the test returns early.
  Handoff<Handshake> seen;
  TestWSServer server(pki_.Issue({"localhost"}), [&](TestWSServer::Peer& peer) {
    Handshake got{peer.Target(), peer.Headers()};
    got.first = peer.Read(kLimit);
    if (got.first) static_cast<void>(peer.Write("welcome " + *got.first));
    // Blocks until the client's close frame arrives. The server records the close code together
    // with the end of input, so the code is available as soon as this read fails.
    got.after_close = peer.Read(kLimit);
    got.close_code = peer.ClientCloseCode();
    seen.Put(std::move(got));
  });

  Client client(pki_);
  ASSERT_FALSE(client.Open(server.Port(), "/ws?caps=lan1&role=agent"));
  ASSERT_FALSE(client.SendInTwoFrames("hel", "lo"));
  std::string answer;
  ASSERT_FALSE(client.Receive(answer));
  EXPECT_EQ(answer, "welcome hello");
  EXPECT_FALSE(client.Close());  // a clean closing handshake, TLS close included

  std::optional<Handshake> got = seen.Take();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->target, "/ws?caps=lan1&role=agent");
  EXPECT_EQ(got->headers["host"], "localhost:" + std::to_string(server.Port()));
  EXPECT_EQ(got->headers["x-ovrix-test"], "fixture");
  EXPECT_EQ(got->headers["sec-websocket-version"], "13");
  ASSERT_TRUE(got->first) << got->first.error().Message();
  EXPECT_EQ(*got->first, "hello");
  ASSERT_FALSE(got->after_close);
  EXPECT_TRUE(core::Is(got->after_close.error(), ErrConnectionClosed))
      << got->after_close.error().Message();
  EXPECT_EQ(got->close_code, 1000);
  EXPECT_EQ(server.Connections(), 1);
}

// The client stops during TLS, before it sends an upgrade request. Connections() counts only
// finished upgrades, so it stays at 0.
TEST_F(TestWSServerTest, ClientRefusesASelfSignedServer) {
  TestWSServer server(TestPKI::SelfSigned({"localhost"}), Echo);
  Client client(pki_);
  ASSERT_FALSE(client.Connect(server.Port()));
  const error_code ec = client.Tls();
  EXPECT_TRUE(IsVerifyFailure(ec)) << ec.message();
  ASSERT_FALSE(client.Failures().empty());
  EXPECT_FALSE(client.Failures().front().preverified);
  EXPECT_EQ(client.Failures().front().error, X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT);
  EXPECT_EQ(server.Connections(), 0);
}

TEST_F(TestWSServerTest, ClientRefusesACertificateForAnotherHost) {
  TestWSServer server(pki_.Issue({"other.test", "127.0.0.2"}), Echo);
  Client client(pki_);
  ASSERT_FALSE(client.Connect(server.Port()));
  const error_code ec = client.Tls();
  EXPECT_TRUE(IsVerifyFailure(ec)) << ec.message();
  // The chain is trusted; only the name at depth 0 is refused.
  ASSERT_EQ(client.Failures().size(), 1u);
  EXPECT_TRUE(client.Failures().front().preverified);
  EXPECT_EQ(client.Failures().front().depth, 0);
  EXPECT_EQ(server.Connections(), 0);
}

TEST_F(TestWSServerTest, ClientAcceptsAnIPAddressName) {
  TestWSServer server(pki_.Issue({"127.0.0.1"}), Echo);
  Client client(pki_, "127.0.0.1");
  ASSERT_FALSE(client.Open(server.Port()));
  ASSERT_FALSE(client.Send("ping?"));
  std::string answer;
  ASSERT_FALSE(client.Receive(answer));
  EXPECT_EQ(answer, "ping?");
  EXPECT_TRUE(client.Failures().empty());
}

// pings_before_read is taken before the first Read() and pings after the last one, to show that
// counting does not depend on reading.
struct PingRecord {
  core::Status pinged;
  int pings_before_read = 0;
  core::Result<std::string> go = core::Fail(core::Error::New("not read"));
  core::Result<std::string> last = core::Fail(core::Error::New("not read"));
  int pings = 0;
};

// Ping "one" arrives while the handler is not in Read(), so it is counted but kept unanswered, and
// the client gets "before read" with no pong. The following Read() releases the pong, which goes
// out ahead of "after read". Ping "two" is sent ahead of "last", so whether or not it finds the
// handler already reading, its pong precedes "done". The expected counts are 1, then 2.
TEST_F(TestWSServerTest, PingsAreCountedAlwaysAndAnsweredOnlyWhileTheServerReads) {
  Handoff<PingRecord> record;
  TestWSServer server(pki_.Issue({"localhost"}), [&](TestWSServer::Peer& peer) {
    PingRecord got;
    got.pinged = peer.WaitForPings(1, kLimit);
    got.pings_before_read = peer.PingsSeen();
    static_cast<void>(peer.Write("before read"));
    got.go = peer.Read(kLimit);  // answers the ping that waited
    static_cast<void>(peer.Write("after read"));
    got.last = peer.Read(kLimit);  // answers a ping that comes while it waits
    static_cast<void>(peer.Write("done"));
    got.pings = peer.PingsSeen();
    record.Put(std::move(got));
  });

  Client client(pki_);
  ASSERT_FALSE(client.Open(server.Port()));
  ASSERT_FALSE(client.Ping("one"));
  std::string text;
  ASSERT_FALSE(client.Receive(text));
  EXPECT_EQ(text, "before read");
  EXPECT_TRUE(client.Pongs().empty());  // frames arrive in order: no pong came before it

  ASSERT_FALSE(client.Send("go"));
  ASSERT_FALSE(client.Receive(text));
  EXPECT_EQ(text, "after read");
  EXPECT_EQ(client.Pongs(), std::vector<std::string>{"one"});

  ASSERT_FALSE(client.Ping("two"));
  ASSERT_FALSE(client.Send("last"));
  ASSERT_FALSE(client.Receive(text));
  EXPECT_EQ(text, "done");
  EXPECT_EQ(client.Pongs(), (std::vector<std::string>{"one", "two"}));

  std::optional<PingRecord> got = record.Take();
  ASSERT_TRUE(got);
  EXPECT_TRUE(got->pinged);
  EXPECT_EQ(got->pings_before_read, 1);
  EXPECT_EQ(got->go.value_or(""), "go");
  EXPECT_EQ(got->last.value_or(""), "last");
  EXPECT_EQ(got->pings, 2);
}

// The first message is exactly at the limit of 100,000 bytes and passes; the second, 2,000 bytes
// against a limit of 1,000, is refused by the client.
TEST_F(TestWSServerTest, LargeMessagesArriveWholeAndTripTheClientsReadLimit) {
  // The optional that Take() adds tells whether the handler reported at all, the inner one whether
  // the client sent a close frame.
  Handoff<std::optional<std::uint16_t>> close_code;
  TestWSServer server(pki_.Issue({"localhost"}), [&](TestWSServer::Peer& peer) {
    if (peer.WriteBinaryOrLarge(100'000)) static_cast<void>(peer.WriteBinaryOrLarge(2'000));
    static_cast<void>(peer.WaitClosed(kLimit));
    close_code.Put(peer.ClientCloseCode());
  });
  Client client(pki_);
  ASSERT_FALSE(client.Open(server.Port()));
  client.Ws().read_message_max(100'000);
  std::string text;
  ASSERT_FALSE(client.Receive(text));
  EXPECT_EQ(text, std::string(100'000, 'x'));
  EXPECT_TRUE(client.Ws().got_text());

  // Beast fails the connection with 1009. It reports message_too_big only
  // if its TLS teardown succeeds, and that teardown does not wait for the
  // server's answering close frame, so over TLS the error may be the
  // teardown's instead; the close code is what counts.
  client.Ws().read_message_max(1'000);
  EXPECT_TRUE(client.Receive(text));
  std::optional<std::optional<std::uint16_t>> code = close_code.Take();
  ASSERT_TRUE(code);
  EXPECT_EQ(*code, websocket::close_code::too_big);
}

TEST_F(TestWSServerTest, CloseAbruptlyEndsTheConnectionWithoutAClosingHandshake) {
  Handoff<core::Status> after;
  TestWSServer server(pki_.Issue({"localhost"}), [&](TestWSServer::Peer& peer) {
    static_cast<void>(peer.Write("last words"));
    peer.CloseAbruptly();
    after.Put(peer.Write("too late"));
  });
  Client client(pki_);
  ASSERT_FALSE(client.Open(server.Port()));
  std::string text;
  ASSERT_FALSE(client.Receive(text));
  EXPECT_EQ(text, "last words");
  const error_code ec = client.Receive(text);
  EXPECT_TRUE(ec);
  // Beast reports error::closed only after a close frame, so a different error shows that the
  // closing handshake was missing.
  EXPECT_NE(ec, websocket::error::closed) << ec.message();

  std::optional<core::Status> late = after.Take();
  ASSERT_TRUE(late);
  ASSERT_FALSE(*late);
  EXPECT_TRUE(core::Is(late->error(), ErrConnectionClosed));
}

// Only /kick closes explicitly; for /other the handler returns at once and the server closes with
// 1000 on its own. Put() therefore runs once although the handler runs twice.
TEST_F(TestWSServerTest, ServerClosesWithTheHandlersCodeOr1000WhenTheHandlerReturns) {
  Handoff<core::Status> kicked;
  TestWSServer server(pki_.Issue({"localhost"}), [&](TestWSServer::Peer& peer) {
    if (peer.Target() == "/kick") kicked.Put(peer.Close(4001, "replaced"));
  });

  Client first(pki_);
  ASSERT_FALSE(first.Open(server.Port(), "/kick"));
  std::string text;
  // Beast answers the server's close frame inside this read, and that answer is what lets Close()
  // in the handler succeed.
  EXPECT_EQ(first.Receive(text), websocket::error::closed);
  EXPECT_EQ(first.Ws().reason().code, 4001);
  EXPECT_EQ(first.Ws().reason().reason, "replaced");
  std::optional<core::Status> closed = kicked.Take();
  ASSERT_TRUE(closed);
  EXPECT_TRUE(*closed) << closed->error().Message();

  Client second(pki_);
  ASSERT_FALSE(second.Open(server.Port(), "/other"));
  EXPECT_EQ(second.Receive(text), websocket::error::closed);
  EXPECT_EQ(second.Ws().reason().code, websocket::close_code::normal);
  EXPECT_EQ(server.Connections(), 2);
}

// The handoff and the client outlive the inner scope, so the server's destructor is what has to
// end the one-minute read.
TEST_F(TestWSServerTest, DestructorEndsAPendingReadAndJoinsTheHandler) {
  Handoff<core::Result<std::string>> read;
  Client client(pki_);
  {
    TestWSServer server(pki_.Issue({"localhost"}), [&](TestWSServer::Peer& peer) {
      read.Put(peer.Read(std::chrono::minutes(1)));  // far longer than the test takes
    });
    ASSERT_FALSE(client.Open(server.Port()));
    // The client can see the upgrade response before the server has started the handler, and a
    // server that is already stopping would not start it. Waiting here guarantees that a handler
    // exists; if it has not reached Read() yet, that read finds the input already ended.
    ASSERT_TRUE(server.WaitConnections(1, kLimit));
  }
  std::optional<core::Result<std::string>> got = read.Take();
  ASSERT_TRUE(got);
  ASSERT_FALSE(*got);
  EXPECT_TRUE(core::Is(got->error(), ErrConnectionClosed)) << got->error().Message();
  EXPECT_FALSE(core::Is(got->error(), core::ErrTimeout));
}

// Polls `condition` until it holds, at most kLimit.
bool Eventually(const std::function<bool()>& condition) {
  const core::Deadline deadline = core::DeadlineAfter(kLimit);
  while (!condition()) {
    if (core::Clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

TEST(SilentTCPServerTest, AcceptsAndSendsNothingUntilDestroyed) {
  auto server = std::make_unique<SilentTCPServer>();
  asio::io_context io;
  tcp::socket socket(io);
  ASSERT_FALSE(RunOne(io, socket, [&](auto done) {
    socket.async_connect(tcp::endpoint(asio::ip::address_v4::loopback(), server->Port()), done);
  }));
  // The connect can complete in the system's listen queue before the server's loop accepts it, so
  // the count has to be polled.
  ASSERT_TRUE(Eventually([&] { return server->Connections() == 1; }));
  server.reset();
  std::string received;
  // The client has sent nothing, so closing the server's socket leaves no unread data and ends the
  // stream with eof instead of a reset.
  EXPECT_EQ(
      RunOne(io, socket,
             [&](auto done) { asio::async_read(socket, asio::dynamic_buffer(received), done); }),
      asio::error::eof);
  EXPECT_EQ(received, "");
}

constexpr char kAuth[] = "Basic dXNlcjpwYXNz";

// An empty auth adds no header line at all, which is how a test leaves the authorization out. For
// port 8443 the first line is "CONNECT localhost:8443 HTTP/1.1".
std::string ConnectRequest(std::uint16_t port, std::string_view auth) {
  const std::string authority = "localhost:" + std::to_string(port);
  std::string head = "CONNECT " + authority + " HTTP/1.1\r\nHost: " + authority + "\r\n";
  if (!auth.empty()) head.append("Proxy-Authorization: ").append(auth).append("\r\n");
  return head + "\r\n";
}

TEST(TestConnectProxyTest, TunnelsToTheServerAndRecordsTheRequest) {
  TestPKI pki;
  TestWSServer server(pki.Issue({"localhost"}), Echo);
  TestConnectProxy proxy(kAuth);

  Client client(pki);
  ASSERT_FALSE(client.Connect(proxy.Port()));
  std::string answer;
  ASSERT_FALSE(client.Request(ConnectRequest(server.Port(), kAuth), answer));
  EXPECT_EQ(answer, "HTTP/1.1 200 Connection established\r\n\r\n");
  // From here on the bytes pass through the proxy unchanged, so the certificate is checked against
  // localhost as with a direct connection.
  ASSERT_FALSE(client.Tls());
  ASSERT_FALSE(client.Upgrade(server.Port(), "/ws"));
  ASSERT_FALSE(client.Send("through the proxy"));
  std::string text;
  ASSERT_FALSE(client.Receive(text));
  EXPECT_EQ(text, "through the proxy");
  EXPECT_FALSE(client.Close());

  EXPECT_EQ(
      proxy.Requests(),
      std::vector<std::string>{"CONNECT localhost:" + std::to_string(server.Port()) + " HTTP/1.1"});
  EXPECT_EQ(proxy.Authorizations(), std::vector<std::string>{kAuth});
  EXPECT_EQ(proxy.Tunnels(), 1);
  EXPECT_EQ(server.Connections(), 1);
}

TEST(TestConnectProxyTest, AnswersAMissingOrWrongAuthorizationWith407AndCloses) {
  TestPKI pki;
  TestWSServer server(pki.Issue({"localhost"}), Echo);
  TestConnectProxy proxy(kAuth);

  for (const std::string auth : {"Basic d3Jvbmc6d3Jvbmc=", ""}) {
    Client client(pki);
    ASSERT_FALSE(client.Connect(proxy.Port()));
    std::string answer;
    ASSERT_FALSE(client.Request(ConnectRequest(server.Port(), auth), answer)) << auth;
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 407 ")) << answer;
    EXPECT_NE(answer.find("\r\nProxy-Authenticate: Basic"), std::string::npos) << answer;
    std::string rest;
    // Getting eof, and not a connection reset, shows that the proxy let the client read the whole
    // answer before closing.
    EXPECT_EQ(client.ReadToEnd(rest), asio::error::eof);
    EXPECT_EQ(rest, "");
  }
  // Refused requests are logged too, with an empty authorization for the one without the header.
  EXPECT_EQ(proxy.Requests().size(), 2u);
  EXPECT_EQ(proxy.Authorizations(), (std::vector<std::string>{"Basic d3Jvbmc6d3Jvbmc=", ""}));
  EXPECT_EQ(proxy.Tunnels(), 0);
  EXPECT_EQ(server.Connections(), 0);
}

// The proxy asks for no authorization here, so the name alone leads to the refusal. It accepts
// localhost and literal addresses only, so no lookup leaves the machine.
TEST(TestConnectProxyTest, AnswersNamesItDoesNotResolveWith502) {
  TestPKI pki;
  TestConnectProxy proxy;
  Client client(pki);
  ASSERT_FALSE(client.Connect(proxy.Port()));
  std::string answer;
  ASSERT_FALSE(client.Request(
      "CONNECT relay.example:443 HTTP/1.1\r\nHost: relay.example:443\r\n\r\n", answer));
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 502 ")) << answer;
  EXPECT_EQ(proxy.Requests(), std::vector<std::string>{"CONNECT relay.example:443 HTTP/1.1"});
  EXPECT_EQ(proxy.Authorizations(), std::vector<std::string>{""});
  EXPECT_EQ(proxy.Tunnels(), 0);
}

}  // namespace
}  // namespace ovrix::testing
