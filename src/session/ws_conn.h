// One WebSocket connection of the signalling client, over TLS and optionally
// through an HTTP CONNECT proxy. Internal to WS.
//
// The connection runs every network operation on an I/O thread of its own;
// its blocking methods hand the operation over and wait for the result. Every
// wait is bounded: the dial by its limit, a write by its limit, a read by the
// read deadline (renewed by every message and every pong).
//
// Threads: Dial, then Read from one thread at a time and Write from one thread
// at a time; CloseNetwork from any thread. The destructor closes the
// connection and joins the I/O thread; it must not run on that thread. A name
// lookup, which nothing can interrupt, runs on a thread of its own that is
// abandoned (never joined) when the dial ends first.
#ifndef OVRIX_SESSION_WS_CONN_H_
#define OVRIX_SESSION_WS_CONN_H_

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/cancel.h"
#include "core/error.h"
#include "session/proxy.h"

namespace ovrix::session {

struct WSConnParams {
  std::string Host;        // server host, without brackets
  std::string Port;        // server port
  std::string HostHeader;  // host[:port] for the Host header
  std::string Target;      // request target, "/ws?..."; holds tokens: never log it
  std::optional<Proxy> Via;
  std::string CAFile;  // empty: the platform's trust store
  core::Clock::duration DialLimit;
  core::Clock::duration WriteLimit;
  core::Clock::duration PongWait;
  core::Clock::duration PingEvery;
  std::size_t ReadLimit = 262144;
  // Called on the resolving thread before each name lookup; tests use it to
  // stand for a name server that does not answer.
  std::function<void()> BeforeResolve;
};

class WSConn {
 public:
  WSConn();
  ~WSConn();
  WSConn(const WSConn&) = delete;
  WSConn& operator=(const WSConn&) = delete;

  // Connects, tunnels, negotiates TLS and the WebSocket handshake, all within
  // params.DialLimit. On success the read deadline is armed.
  [[nodiscard]] core::Status Dial(const WSConnParams& params);
  // The next whole message.
  [[nodiscard]] core::Result<std::string> Read();
  // One text message, in one frame.
  [[nodiscard]] core::Status Write(std::string text);
  // Moves the read deadline to PongWait from now.
  void RenewReadDeadline();
  // Pings every PingEvery while still_current() says so (asked on the I/O
  // thread); a failed ping closes the connection.
  void StartKeepAlive(std::function<bool()> still_current);
  // Closes the network connection without a closing handshake; pending and
  // later operations fail. Idempotent, never waits.
  void CloseNetwork();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace ovrix::session

#endif  // OVRIX_SESSION_WS_CONN_H_
