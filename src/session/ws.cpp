/*
 * Keeps at most one current connection to the signalling server and replaces it on demand. Recv
 * obtains the connection through Connect, which dials if there is none, then reads and parses one
 * message; Send only uses a connection that already exists. A failed read, parse or write goes
 * through Forget, so the next Recv dials again, with the last resume token received. Close sets
 * closed_, which ends this cycle for good.
 */
#include "session/ws.h"

#include <map>

#include "core/text.h"
#include "core/url.h"
#include "session/ws_conn.h"

namespace ovrix::session {

core::Result<std::unique_ptr<WS>> DialWS(std::string_view address, std::optional<TLSConfig> tls,
                                         WSOptions options) {
  core::Result<core::URL> url = core::ParseURL(address);
  if (!url) return core::Fail(core::Wrap("server address", url.error()));
  if (url->Scheme != "https" || url->Host.empty()) {
    return core::Fail(
        core::Errorf("server address {}: must start with https://", core::Quote(address)));
  }
  // A caller can pass an empty Env in place of the default, and each dial hands it to ProxyFor.
  if (!options.Env) options.Env = ProcessEnv;
  return std::unique_ptr<WS>(
      new WS(url->Host, url->PortOrDefault(), url->HostPort(), std::move(tls), std::move(options)));
}

WS::WS(std::string host, std::string port, std::string host_header, std::optional<TLSConfig> tls,
       WSOptions options)
    : host_(std::move(host)),
      port_(std::move(port)),
      host_header_(std::move(host_header)),
      target_("wss://" + host_header_ + "/ws"),
      tls_(std::move(tls)),
      options_(std::move(options)) {}

WS::~WS() {
  (void)Close();
}

std::string WS::Query(const std::string& resume) const {
  std::map<std::string, std::string> query{{"role", "agent"}, {"caps", caps_}};
  if (!resume.empty()) {
    // A resume token displaces the ticket: once one is stored, redials leave the ticket out even
    // if it is set.
    query.emplace("resume", resume);
  } else if (!ticket_.empty()) {
    query.emplace("ticket", ticket_);
  }
  return core::EncodeQuery(query);
}

bool WS::IsCurrent(const WSConn* conn) {
  std::lock_guard lock(mu_);
  return conn_.get() == conn;
}

core::Result<std::shared_ptr<WSConn>> WS::Connect() {
  std::string resume;
  {
    std::lock_guard lock(mu_);
    if (closed_) return core::Fail(ErrSignallingClosed);
    if (conn_) return conn_;
    resume = resume_;
  }
  // Only a reader dials (Recv is called by one thread at a time), so no other
  // dial can start between here and the next lock.
  auto conn = std::make_shared<WSConn>();
  {
    // Close may have run since the first check. Testing closed_ and publishing dialing_ under one
    // lock means that either this call sees the close or Close sees the dial.
    std::lock_guard lock(mu_);
    if (closed_) return core::Fail(ErrSignallingClosed);
    dialing_ = conn;
  }

  WSConnParams params{.Host = host_,
                      .Port = port_,
                      .HostHeader = host_header_,
                      .Target = "/ws?" + Query(resume),
                      .CAFile = tls_ ? tls_->CAFile : std::string(),
                      .DialLimit = options_.DialLimit,
                      .WriteLimit = options_.WriteLimit,
                      .PongWait = options_.PongWait,
                      .PingEvery = options_.PingEvery,
                      .BeforeResolve = options_.BeforeResolve};
  core::Status dialled = [&]() -> core::Status {
    core::Result<std::optional<Proxy>> proxy = ProxyFor(options_.Env, host_, port_);
    if (!proxy) return core::Fail(proxy.error());
    params.Via = std::move(*proxy);
    return conn->Dial(params);
  }();

  {
    std::lock_guard lock(mu_);
    dialing_.reset();
    // If Close ran during the dial, conn_ stays null even when the dial succeeded, and the
    // IsCurrent check below then discards the connection.
    if (!closed_ && dialled) {
      conn_ = conn;
    }
  }
  if (!dialled) {
    // A dial that Close cut short is reported as closed, not as a connect error, so the caller
    // knows to stop.
    if (IsClosed()) return core::Fail(ErrSignallingClosed);
    // Errors of the dial name hosts and steps, never the target with its tokens.
    return core::Fail(core::Wrap("connect", dialled.error()));
  }
  if (!IsCurrent(conn.get())) {  // closed meanwhile
    conn->CloseNetwork();
    return core::Fail(ErrSignallingClosed);
  }
  // The raw pointer is only compared, never dereferenced, and the callback holds no share of the
  // connection.
  conn->StartKeepAlive([this, raw = conn.get()] { return IsCurrent(raw); });
  return conn;
}

core::Result<protocol::Signal> WS::Recv() {
  core::Result<std::shared_ptr<WSConn>> conn = Connect();
  if (!conn) return core::Fail(conn.error());

  core::Result<std::string> text = (*conn)->Read();
  if (!text) {
    Forget(*conn);
    return core::Fail(text.error());
  }
  core::Result<protocol::Signal> message = protocol::ParseSignal(*text);
  if (!message) {
    // An unparsable message costs the whole connection, just as a failed read does.
    Forget(*conn);
    return core::Fail(message.error());
  }
  (*conn)->RenewReadDeadline();
  // A hello without a token leaves the earlier one in place.
  if (message->Type == "hello" && !message->Resume.empty()) {
    std::lock_guard lock(mu_);
    resume_ = message->Resume;
  }
  return message;
}

core::Status WS::Send(const protocol::Signal& message) {
  const auto current = [this] {
    std::lock_guard lock(mu_);
    return conn_;
  };
  // No connection: fail at once, without queueing behind another write.
  std::shared_ptr<WSConn> conn = current();
  if (!conn) return core::Fail(ErrNotConnected);
  std::lock_guard write_lock(write_mu_);
  // The pointers are compared, rather than conn_ tested for null, so a message meant for a lost
  // connection isn't written to its successor.
  if (current() != conn) return core::Fail(ErrNotConnected);  // forgotten while waiting
  if (core::Status s = conn->Write(protocol::ToJSON(message) + "\n"); !s) {
    Forget(conn);
    return s;
  }
  return {};
}

void WS::Forget(const std::shared_ptr<WSConn>& conn) {
  conn->CloseNetwork();
  std::lock_guard lock(mu_);
  // Reader and writer can both fail on connection A. If Recv has already dialled B when the second
  // Forget(A) arrives, B stays current.
  if (conn_ == conn) conn_.reset();
}

bool WS::IsClosed() {
  std::lock_guard lock(mu_);
  return closed_;
}

core::Status WS::Close() {
  std::shared_ptr<WSConn> conn;
  std::shared_ptr<WSConn> dialing;
  {
    std::lock_guard lock(mu_);
    // Taking conn_ out under the lock makes it non-current at once, while the network is closed
    // after the lock is released. dialing_ is only copied, because Connect resets it itself.
    conn = std::move(conn_);
    dialing = dialing_;
    closed_ = true;
  }
  if (conn) conn->CloseNetwork();
  if (dialing) dialing->CloseNetwork();
  return {};
}

}  // namespace ovrix::session
