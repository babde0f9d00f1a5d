// The signalling client: one secure WebSocket to the server's path "/ws".
//
// WS dials lazily, on the first Recv and again on the first Recv after a
// loss; it never retries by itself (the session paces redials). It keeps each
// connection alive with pings, drops a connection that has been silent (no
// message, no pong) for PongWait, and remembers the resume token of the
// server's "hello" so that every later dial returns to the same room.
//
// Threads: Recv is called by one reader thread at a time; Send and Close from
// any thread. Each connection runs its network I/O on a thread of its own.
// Lock order: write_mu_ before mu_; mu_ is never held across a network call.
#ifndef OVRIX_SESSION_WS_H_
#define OVRIX_SESSION_WS_H_

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/cancel.h"
#include "core/error.h"
#include "protocol/protocol.h"
#include "session/proxy.h"
#include "session/signaller.h"

namespace ovrix::session {

class WSConn;

// The client was closed: the caller should stop using it.
inline const core::Error& ErrSignallingClosed = core::Sentinel("signalling: closed");
// A send with no connection current: the caller keeps the message for later.
inline const core::Error& ErrNotConnected = core::Sentinel("signalling: not connected");

// TLS client settings. The server certificate is always verified, with its
// host name; CAFile replaces the platform's trust store (OpenSSL's default
// paths, which honour SSL_CERT_FILE and SSL_CERT_DIR) when it is not empty.
struct TLSConfig {
  std::string CAFile;
};

// Timing and environment. The defaults are the production values; tests
// shorten the durations and supply their own environment.
struct WSOptions {
  core::Clock::duration PingEvery = std::chrono::seconds(10);
  core::Clock::duration PongWait = std::chrono::seconds(25);
  core::Clock::duration DialLimit = std::chrono::seconds(10);
  core::Clock::duration WriteLimit = std::chrono::seconds(10);
  EnvLookup Env = ProcessEnv;
  // Called on the resolving thread before each name lookup (tests only).
  std::function<void()> BeforeResolve;
};

class WS final : public Signaller {
 public:
  ~WS() override;
  WS(const WS&) = delete;
  WS& operator=(const WS&) = delete;

  [[nodiscard]] core::Result<protocol::Signal> Recv() override;
  [[nodiscard]] core::Status Send(const protocol::Signal& message) override;
  // Closes the client for good, without a WebSocket closing handshake. A dial
  // in flight is abandoned, and its Recv fails with ErrSignallingClosed.
  core::Status Close() override;

  // "wss://host[:port]/ws".
  [[nodiscard]] const std::string& Target() const { return target_; }
  // An entry ticket sent on a dial without a resume token. Set before the
  // first Recv.
  void SetTicket(std::string ticket) { ticket_ = std::move(ticket); }

 private:
  friend core::Result<std::unique_ptr<WS>> DialWS(std::string_view, std::optional<TLSConfig>,
                                                  WSOptions);
  WS(std::string host, std::string port, std::string host_header, std::optional<TLSConfig> tls,
     WSOptions options);

  [[nodiscard]] core::Result<std::shared_ptr<WSConn>> Connect();
  [[nodiscard]] std::string Query(const std::string& resume) const;
  // Closes conn and, if it is still current, clears it.
  void Forget(const std::shared_ptr<WSConn>& conn);
  [[nodiscard]] bool IsCurrent(const WSConn* conn);
  [[nodiscard]] bool IsClosed();

  const std::string host_;         // without brackets
  const std::string port_;         // always set
  const std::string host_header_;  // host[:port] as given
  std::string target_;
  const std::optional<TLSConfig> tls_;
  const WSOptions options_;
  const std::string caps_ = "lan1";
  std::string ticket_;

  std::mutex write_mu_;  // serialises data writes; taken before mu_

  std::mutex mu_;  // guards the fields below
  std::shared_ptr<WSConn> conn_;
  std::shared_ptr<WSConn> dialing_;  // a dial in flight, so that Close can abandon it
  std::string resume_;
  bool closed_ = false;
};

// Prepares a client for the server at address, an https URL; no network
// activity. Errors: "server address: <parse error>" and
// "server address \"...\": must start with https://".
[[nodiscard]] core::Result<std::unique_ptr<WS>> DialWS(std::string_view address,
                                                       std::optional<TLSConfig> tls,
                                                       WSOptions options = {});

}  // namespace ovrix::session

#endif  // OVRIX_SESSION_WS_H_
