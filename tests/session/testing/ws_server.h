// Peers for tests of the signalling client, run inside the test process on
// 127.0.0.1 with ports chosen by the system.
//
// TestWSServer is a TLS WebSocket server. Each connection, once its TLS and
// WebSocket handshakes are done, is handed to the test's handler on a thread of
// its own:
//
//   TestPKI pki;
//   TestWSServer server(pki.Issue({"localhost"}), [](TestWSServer::Peer& peer) {
//     auto hello = peer.Read(std::chrono::seconds(10));
//     if (hello) static_cast<void>(peer.Write("welcome"));
//   });   // connect the client to wss://localhost:<server.Port()>/...
//
// Every connection reads the client's frames all the time, so the server
// notices a client that closes or goes away even while the handler is busy;
// text messages wait in order for Read. Pings are counted when they arrive
// but answered only while a Read is pending (those that came while nobody was
// reading are answered when the next Read starts), like a server whose read
// loop is stuck when the handler does not read. A closing handshake started by
// the client is always answered.
//
// SilentTCPServer accepts TCP connections and never answers, for tests of
// time limits on dialing.
#ifndef OVRIX_TESTS_SESSION_TESTING_WS_SERVER_H_
#define OVRIX_TESTS_SESSION_TESTING_WS_SERVER_H_

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/cancel.h"
#include "core/error.h"
#include "session/testing/test_pki.h"

namespace ovrix::testing {

namespace detail {
class WSConnection;
}  // namespace detail

// The connection has ended or is ending: the client sent a close frame or
// went away, the test closed it, or the server is stopping. Read and Write
// return errors that wrap it.
inline const core::Error& ErrConnectionClosed = core::Sentinel("test server: connection closed");

class TestWSServer {
 public:
  // One accepted connection, after the TLS and WebSocket handshakes. Methods
  // are blocking, safe to call from the handler's thread; time limits guard
  // every wait (ErrTimeout from core/cancel.h when one passes).
  class Peer {
   public:
    Peer(const Peer&) = delete;
    Peer& operator=(const Peer&) = delete;
    ~Peer();

    // The request target of the handshake, e.g. "/ws?caps=lan1&role=agent".
    const std::string& Target() const;
    // The handshake request's header fields, names lower-cased (repeated
    // fields joined with ", ").
    const std::map<std::string, std::string>& Headers() const;

    // The next text message. Fails with ErrTimeout when none comes within
    // `limit`, with ErrConnectionClosed once the client has closed or gone and
    // every message before that has been read, and with a plain error for a
    // binary message (which it consumes). Pings from the client are answered
    // with pongs while a Read is pending.
    core::Result<std::string> Read(std::chrono::milliseconds limit);
    // One text frame; returns once it is written to the socket (at most 10 s).
    core::Status Write(std::string_view text);
    // One text message of `bytes` bytes of 'x', for read-limit tests.
    core::Status WriteBinaryOrLarge(std::size_t bytes);
    // Closes the TCP connection without any closing handshake, neither
    // WebSocket nor TLS.
    void CloseAbruptly();
    // Starts the closing handshake with `code` and `reason` and waits (at
    // most 3 s) until the connection has ended. Succeeds if the client
    // answered with its own close frame.
    core::Status Close(std::uint16_t code = 1000, std::string_view reason = {});
    // Waits until the connection has ended, whoever ended it; fails with
    // ErrTimeout after `limit`.
    core::Status WaitClosed(std::chrono::milliseconds limit);

    // Counts pings the client sent (a server that never calls Read never
    // answers them, which is how a silent server is simulated).
    int PingsSeen() const;
    // Waits until the client has sent at least `count` pings.
    core::Status WaitForPings(int count, std::chrono::milliseconds limit);
    // The status code of the client's close frame, once one came (0 for a
    // close frame without a code).
    std::optional<std::uint16_t> ClientCloseCode() const;

   private:
    friend class TestWSServer;
    explicit Peer(std::shared_ptr<detail::WSConnection> conn);

    std::shared_ptr<detail::WSConnection> conn_;
  };

  // handler runs on a thread of its own for each connection and owns the Peer
  // for its duration; when it returns, the server closes the connection with
  // a closing handshake (code 1000; at most 3 s) unless it has ended already.
  // Throws if the certificate or key is unusable or no port can be bound.
  TestWSServer(KeyPair cert, std::function<void(Peer&)> handler);
  // Stops accepting, closes every connection abruptly (so pending Reads fail
  // with ErrConnectionClosed), joins every handler thread, then the I/O thread.
  // A handler blocked on something other than a Peer method delays this.
  ~TestWSServer();
  TestWSServer(const TestWSServer&) = delete;
  TestWSServer& operator=(const TestWSServer&) = delete;

  std::uint16_t Port() const;
  // Handshakes completed so far.
  int Connections() const;
  // Waits until at least `count` handshakes have completed.
  core::Status WaitConnections(int count, std::chrono::milliseconds limit) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// A TCP listener on 127.0.0.1 that accepts connections and never writes or
// closes them until destroyed.
class SilentTCPServer {
 public:
  // Throws if no port can be bound.
  SilentTCPServer();
  ~SilentTCPServer();
  SilentTCPServer(const SilentTCPServer&) = delete;
  SilentTCPServer& operator=(const SilentTCPServer&) = delete;

  std::uint16_t Port() const;
  // Connections accepted so far.
  int Connections() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace ovrix::testing

#endif  // OVRIX_TESTS_SESSION_TESTING_WS_SERVER_H_
