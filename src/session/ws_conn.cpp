#include "session/ws_conn.h"

// Boost 1.74's asio/awaitable.hpp uses std::exchange without including <utility>.
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <atomic>
#include <future>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "core/thread.h"
#include "session/trust.h"

namespace ovrix::session {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

constexpr auto kUseAwaitable = asio::use_awaitable;

std::string Seconds(core::Clock::duration d) {
  return fmt::format("{}s", std::chrono::duration<double>(d).count());
}

// Waits for the result of an operation run on the I/O thread. The operations
// bound themselves; the extra margin only guards against a stuck I/O thread.
template <typename T>
T WaitFor(std::future<T>& f, core::Clock::duration bound, T on_stuck) {
  if (f.wait_for(bound + std::chrono::seconds(5)) != std::future_status::ready) return on_stuck;
  return f.get();
}

// One name lookup on a thread of its own. getaddrinfo cannot be interrupted,
// and Asio's own resolver joins its lookup thread when the connection goes,
// so a name server that never answers would hold the dial past its limit and
// the process past its end. This thread is never joined: when the answer
// comes, it is handed to the I/O thread only if the connection still wants
// it.
class lookup : public std::enable_shared_from_this<lookup> {
 public:
  using Answer = std::pair<error_code, std::vector<tcp::endpoint>>;

  // Starts the lookup; done runs on the I/O thread of ioc, unless Abandon
  // came first.
  static std::shared_ptr<lookup> Start(asio::io_context& ioc, std::string host, std::string port,
                                       std::function<void()> before,
                                       std::function<void(Answer)> done) {
    auto l = std::make_shared<lookup>(ioc, std::move(done));
    core::Go([l, host = std::move(host), port = std::move(port), before = std::move(before)] {
      if (before) before();
      l->Deliver(Resolve(host, port));
    });
    return l;
  }

  lookup(asio::io_context& ioc, std::function<void(Answer)> done)
      : ioc_(&ioc), done_(std::move(done)) {}

  // The answer is no longer wanted; after this returns nothing reaches the
  // I/O context. Any thread.
  void Abandon() {
    std::lock_guard lock(mu_);
    ioc_ = nullptr;
  }

 private:
  static Answer Resolve(const std::string& host, const std::string& port) {
    // A synchronous lookup with a context of its own: no thread of Asio's.
    asio::io_context own;
    tcp::resolver resolver(own);
    error_code ec;
    const tcp::resolver::results_type results = resolver.resolve(host, port, ec);
    std::vector<tcp::endpoint> endpoints;
    if (!ec) {
      for (const auto& entry : results)
        endpoints.push_back(entry.endpoint());
    }
    return {ec, std::move(endpoints)};
  }

  void Deliver(Answer answer) {
    std::lock_guard lock(mu_);
    if (ioc_ == nullptr) return;
    asio::post(*ioc_, [done = std::move(done_), answer = std::move(answer)]() mutable {
      done(std::move(answer));
    });
    ioc_ = nullptr;
  }

  std::mutex mu_;  // guards ioc_
  asio::io_context* ioc_;
  std::function<void(Answer)> done_;  // moved out by Deliver only
};

}  // namespace

struct WSConn::Impl {
  using Stream = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;

  asio::io_context ioc;
  asio::executor_work_guard<asio::io_context::executor_type> work{ioc.get_executor()};
  asio::ssl::context tls{asio::ssl::context::tls_client};
  WSConnParams params;

  // I/O thread only from here on.
  std::optional<Stream> ws;
  std::shared_ptr<lookup> resolving;           // set while a dial resolves
  std::optional<asio::steady_timer> resolved;  // cancelled by the answer or a close
  std::optional<lookup::Answer> answer;
  asio::steady_timer read_deadline{ioc};
  std::uint64_t deadline_generation = 0;
  bool read_timed_out = false;
  bool socket_closed = false;

  std::jthread thread{
      core::Joined([this] { ioc.run(); })};  // last: starts once the fields above exist

  // Runs op on the I/O thread and returns a future of its result.
  template <typename T>
  std::future<T> Spawn(asio::awaitable<T> op) {
    auto promise = std::make_shared<std::promise<T>>();
    std::future<T> result = promise->get_future();
    asio::co_spawn(ioc, std::move(op), [promise](std::exception_ptr e, T value) {
      if (e) {
        promise->set_exception(e);
      } else {
        promise->set_value(std::move(value));
      }
    });
    return result;
  }

  void CloseSocket() {
    socket_closed = true;
    if (resolved) resolved->cancel();
    if (ws) {
      error_code ignored;
      beast::get_lowest_layer(*ws).socket().shutdown(tcp::socket::shutdown_both, ignored);
      beast::get_lowest_layer(*ws).socket().close(ignored);
    }
  }

  // A timer that closes the connection when limit passes. The returned flag
  // tells whether it did; destroying the timer disarms it.
  struct Limit {
    std::shared_ptr<bool> fired = std::make_shared<bool>(false);
    std::unique_ptr<asio::steady_timer> timer;
  };
  Limit ArmLimit(core::Clock::duration limit) {
    Limit l;
    l.timer = std::make_unique<asio::steady_timer>(ioc, limit);
    l.timer->async_wait([this, fired = l.fired](error_code ec) {
      if (ec) return;  // disarmed
      *fired = true;
      CloseSocket();
    });
    return l;
  }

  void ArmReadDeadline() {
    read_deadline.expires_after(params.PongWait);
    read_deadline.async_wait([this, generation = ++deadline_generation](error_code ec) {
      if (ec || generation != deadline_generation) return;
      read_timed_out = true;
      CloseSocket();
    });
  }

  std::string VerifyFailure() {
    const long result = SSL_get_verify_result(ws->next_layer().native_handle());
    if (result == X509_V_OK) return {};
    return fmt::format(": {}", X509_verify_cert_error_string(result));
  }

  core::Status PrepareTLS() {
    error_code ec;
    tls.set_verify_mode(asio::ssl::verify_peer, ec);
    if (!ec && !params.CAFile.empty()) tls.load_verify_file(params.CAFile, ec);
    if (ec) return core::Fail(core::Errorf("tls settings: {}", ec.message()));
    if (params.CAFile.empty()) {
      if (core::Status s = TrustSystemRoots(tls.native_handle()); !s)
        return core::Fail(core::Wrap("tls settings", s.error()));
    }
    SSL_CTX_set_min_proto_version(tls.native_handle(), TLS1_2_VERSION);

    ws.emplace(ioc, tls);
    SSL* ssl = ws->next_layer().native_handle();
    X509_VERIFY_PARAM* check = SSL_get0_param(ssl);
    error_code not_ip;
    asio::ip::make_address(params.Host, not_ip);
    if (!not_ip) {
      // No SNI for an IP address; the certificate must name the address.
      X509_VERIFY_PARAM_set1_ip_asc(check, params.Host.c_str());
    } else {
      SSL_ctrl(ssl, SSL_CTRL_SET_TLSEXT_HOSTNAME, TLSEXT_NAMETYPE_host_name,
               const_cast<char*>(params.Host.c_str()));
      X509_VERIFY_PARAM_set_hostflags(check, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
      X509_VERIFY_PARAM_set1_host(check, params.Host.c_str(), 0);
    }
    return {};
  }

  asio::awaitable<core::Status> Tunnel(const Proxy& via) {
    auto& stream = beast::get_lowest_layer(*ws);
    const std::string authority =
        (params.Host.find(':') != std::string::npos ? "[" + params.Host + "]" : params.Host) + ":" +
        params.Port;
    http::request<http::empty_body> req{http::verb::connect, authority, 11};
    req.set(http::field::host, authority);
    if (!via.Authorization.empty()) req.set(http::field::proxy_authorization, via.Authorization);
    error_code ec;
    co_await http::async_write(stream, req, asio::redirect_error(kUseAwaitable, ec));
    if (ec) co_return core::Fail(core::Errorf("proxy: {}", ec.message()));

    beast::flat_buffer buffer;
    http::response_parser<http::empty_body> res;
    res.skip(true);  // a CONNECT answer has no body, whatever its headers say
    co_await http::async_read_header(stream, buffer, res, asio::redirect_error(kUseAwaitable, ec));
    if (ec) co_return core::Fail(core::Errorf("proxy: {}", ec.message()));
    const unsigned status = res.get().result_int();
    if (status < 200 || status > 299) {
      co_return core::Fail(
          core::Errorf("proxy refused the tunnel: {} {}", status, std::string(res.get().reason())));
    }
    if (buffer.size() != 0) {
      co_return core::Fail(core::Error::New("proxy: unexpected data after the tunnel's answer"));
    }
    co_return core::Status{};
  }

  asio::awaitable<core::Status> DialSteps() {
    const std::string& host = params.Via ? params.Via->Host : params.Host;
    const std::string& port = params.Via ? params.Via->Port : params.Port;
    error_code ec;

    answer.reset();
    resolved.emplace(ioc, asio::steady_timer::time_point::max());
    resolving = lookup::Start(ioc, host, port, params.BeforeResolve, [this](lookup::Answer a) {
      answer = std::move(a);
      if (resolved) resolved->cancel();
    });
    if (!socket_closed) {
      co_await resolved->async_wait(asio::redirect_error(kUseAwaitable, ec));
    }
    resolving->Abandon();
    resolving.reset();
    resolved.reset();
    if (!answer || socket_closed) {
      co_return core::Fail(
          core::Errorf("resolve {}: {}", host,
                       asio::error::make_error_code(asio::error::operation_aborted).message()));
    }
    if (answer->first) {
      co_return core::Fail(core::Errorf("resolve {}: {}", host, answer->first.message()));
    }
    const std::vector<tcp::endpoint> endpoints = std::move(answer->second);
    co_await beast::get_lowest_layer(*ws).async_connect(endpoints,
                                                        asio::redirect_error(kUseAwaitable, ec));
    if (ec) co_return core::Fail(core::Errorf("connect to {}:{}: {}", host, port, ec.message()));
    beast::get_lowest_layer(*ws).socket().set_option(tcp::no_delay(true), ec);

    if (params.Via) {
      if (core::Status s = co_await Tunnel(*params.Via); !s) co_return s;
    }

    co_await ws->next_layer().async_handshake(asio::ssl::stream_base::client,
                                              asio::redirect_error(kUseAwaitable, ec));
    if (ec)
      co_return core::Fail(core::Errorf("tls handshake: {}{}", ec.message(), VerifyFailure()));

    ws->set_option(websocket::stream_base::decorator(
        [](websocket::request_type& req) { req.erase(http::field::user_agent); }));
    ws->read_message_max(params.ReadLimit);
    ws->auto_fragment(false);
    co_await ws->async_handshake(params.HostHeader, params.Target,
                                 asio::redirect_error(kUseAwaitable, ec));
    if (ec) co_return core::Fail(core::Errorf("websocket handshake: {}", ec.message()));
    co_return core::Status{};
  }

  asio::awaitable<core::Status> DialOp() {
    if (core::Status s = PrepareTLS(); !s) co_return s;
    if (socket_closed) co_return core::Fail(core::Error::New("dial abandoned"));
    Limit limit = ArmLimit(params.DialLimit);
    core::Status s = co_await DialSteps();
    if (*limit.fired) {
      co_return core::Fail(core::Errorf("dial timed out after {}", Seconds(params.DialLimit)));
    }
    if (s && socket_closed) co_return core::Fail(core::Error::New("dial abandoned"));
    if (!s) co_return s;

    ws->control_callback([this](websocket::frame_type kind, beast::string_view) {
      if (kind == websocket::frame_type::pong) ArmReadDeadline();
    });
    ArmReadDeadline();
    co_return core::Status{};
  }

  asio::awaitable<core::Result<std::string>> ReadOp() {
    if (!ws) co_return core::Fail(core::Error::New("read: not connected"));
    beast::flat_buffer buffer;
    error_code ec;
    co_await ws->async_read(buffer, asio::redirect_error(kUseAwaitable, ec));
    if (read_timed_out) {
      co_return core::Fail(
          core::Errorf("read: no message or pong for {}", Seconds(params.PongWait)));
    }
    if (ec) co_return core::Fail(core::Errorf("read: {}", ec.message()));
    co_return beast::buffers_to_string(buffer.data());
  }

  asio::awaitable<core::Status> WriteOp(std::string text) {
    if (!ws) co_return core::Fail(core::Error::New("write: not connected"));
    Limit limit = ArmLimit(params.WriteLimit);
    error_code ec;
    ws->text(true);
    co_await ws->async_write(asio::buffer(text), asio::redirect_error(kUseAwaitable, ec));
    if (*limit.fired) {
      co_return core::Fail(core::Errorf("write: timed out after {}", Seconds(params.WriteLimit)));
    }
    if (ec) co_return core::Fail(core::Errorf("write: {}", ec.message()));
    co_return core::Status{};
  }

  asio::awaitable<void> KeepAlive(std::function<bool()> still_current) {
    asio::steady_timer ticker(ioc);
    for (;;) {
      error_code ec;
      ticker.expires_after(params.PingEvery);
      co_await ticker.async_wait(asio::redirect_error(kUseAwaitable, ec));
      if (ec || socket_closed || !still_current()) co_return;
      Limit limit = ArmLimit(params.WriteLimit);
      co_await ws->async_ping({}, asio::redirect_error(kUseAwaitable, ec));
      if (ec) {
        // Once a closing handshake has started the connection is ending by
        // itself; any other failure leaves it broken, so close it.
        if (ec != websocket::error::closed) CloseSocket();
        co_return;
      }
    }
  }
};

WSConn::WSConn() : impl_(std::make_unique<Impl>()) {}

WSConn::~WSConn() {
  CloseNetwork();
  impl_->work.reset();
  impl_->ioc.stop();
  impl_->thread.join();
  // A lookup still running must not reach the context about to go.
  if (impl_->resolving) impl_->resolving->Abandon();
  impl_->ws.reset();
}

core::Status WSConn::Dial(const WSConnParams& params) {
  impl_->params = params;
  std::future<core::Status> f = impl_->Spawn(impl_->DialOp());
  return WaitFor(f, params.DialLimit,
                 core::Status(core::Fail(core::Error::New("dial: the connection is stuck"))));
}

core::Result<std::string> WSConn::Read() {
  // Bounded by the read deadline, which only pongs and messages extend.
  return impl_->Spawn(impl_->ReadOp()).get();
}

core::Status WSConn::Write(std::string text) {
  std::future<core::Status> f = impl_->Spawn(impl_->WriteOp(std::move(text)));
  return WaitFor(f, impl_->params.WriteLimit,
                 core::Status(core::Fail(core::Error::New("write: the connection is stuck"))));
}

void WSConn::RenewReadDeadline() {
  asio::post(impl_->ioc, [impl = impl_.get()] {
    if (!impl->socket_closed) impl->ArmReadDeadline();
  });
}

void WSConn::StartKeepAlive(std::function<bool()> still_current) {
  asio::co_spawn(impl_->ioc, impl_->KeepAlive(std::move(still_current)), asio::detached);
}

void WSConn::CloseNetwork() {
  asio::post(impl_->ioc, [impl = impl_.get()] { impl->CloseSocket(); });
}

}  // namespace ovrix::session
