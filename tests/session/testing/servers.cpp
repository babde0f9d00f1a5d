// TestWSServer, SilentTCPServer and TestConnectProxy. They share this one
// translation unit because Asio with TLS is slow to compile.
//
// Each fixture runs one io_context on one thread of its own. A WebSocket
// connection keeps its socket state on a strand and is driven from the
// handler's thread only by posting work there and waiting, with a time limit,
// for the answer; what both sides read (messages, counts, the end of the
// connection) sits behind the connection's mutex.
//
// The WebSocket side speaks just enough of RFC 6455 for a test peer: the
// upgrade handshake, masked client frames (fragmented or not), text and binary
// messages, ping, pong and close. It offers no extensions, so the client may
// not compress.

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>  // before Asio: Boost 1.74's awaitable.hpp uses it without including it
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>

#include "core/cancel.h"
#include "core/error.h"
#include "session/testing/proxy.h"
#include "session/testing/ws_server.h"

namespace ovrix::testing {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
using tcp = boost::asio::ip::tcp;
using boost::system::error_code;

namespace {

// Time limits of the fixtures' own waits.
constexpr auto kHandshakeLimit = std::chrono::seconds(10);  // TLS, WebSocket or proxy request
constexpr auto kCloseLimit = std::chrono::seconds(2);       // closing handshakes and lingering
// Has to exceed kCloseLimit: a client that never answers a close frame is cut off by the
// connection's timer after 2 s, so a handler waiting up to 3 s sees the connection end and not a
// timeout.
constexpr auto kEndLimit = std::chrono::seconds(3);         // a handler waiting for the end
constexpr auto kWriteLimit = std::chrono::seconds(10);
constexpr auto kIoCallLimit = std::chrono::seconds(5);

constexpr std::size_t kMaxHead = 16 * 1024;
constexpr std::uint64_t kMaxMessage = 64 * 1024 * 1024;

constexpr std::uint8_t kContinuation = 0x0;
constexpr std::uint8_t kText = 0x1;
constexpr std::uint8_t kBinary = 0x2;
constexpr std::uint8_t kClose = 0x8;
constexpr std::uint8_t kPing = 0x9;
constexpr std::uint8_t kPong = 0xA;

constexpr std::uint16_t kCloseProtocolError = 1002;
constexpr std::uint16_t kCloseTooBig = 1009;

template <typename Duration>
long long Millis(Duration d) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

// An io_context and the one thread that runs it.
class IoThread {
 public:
  IoThread() = default;
  ~IoThread() { Stop(); }
  IoThread(const IoThread&) = delete;
  IoThread& operator=(const IoThread&) = delete;

  asio::io_context& Context() { return io_; }

  // The work guard keeps run() from returning while nothing is pending, so the thread lasts until
  // Stop(). The owners bind and start their first accept before this call, so their constructors
  // do not race with a completion handler.
  void Start() {
    thread_ = std::thread([this] { io_.run(); });
  }

  // Runs fn on the I/O thread and waits for it, at most kIoCallLimit.
  void Call(std::function<void()> fn) {
    // The promise is shared because the wait below can give up while the work is still queued, and
    // the work then still needs a promise to fulfil. Not to be called from the I/O thread, which
    // would wait for work that only it can run.
    auto done = std::make_shared<std::promise<void>>();
    std::future<void> finished = done->get_future();
    asio::post(io_, [fn = std::move(fn), done] {
      fn();
      done->set_value();
    });
    static_cast<void>(finished.wait_until(core::DeadlineAfter(kIoCallLimit)));
  }

  // Stops the loop, abandoning whatever it has not run yet, and joins the thread.
  void Stop() {
    // Can run twice, from an owner and then from the destructor, since a joined thread is no
    // longer joinable. Handlers still pending are destroyed with io_, not called.
    work_.reset();
    io_.stop();
    if (thread_.joinable()) thread_.join();
  }

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(io_);
  std::thread thread_;
};

// A listening acceptor on 127.0.0.1 with a port chosen by the system.
void Listen(tcp::acceptor& acceptor) {
  // Port 0 lets the system choose; the callers read the number back from local_endpoint(). Each of
  // these calls throws on failure, which happens before the I/O thread has been started.
  const tcp::endpoint endpoint(asio::ip::address_v4::loopback(), 0);
  acceptor.open(endpoint.protocol());
  acceptor.set_option(tcp::acceptor::reuse_address(true));
  acceptor.bind(endpoint);
  acceptor.listen();
}

// Small frames go out at once rather than waiting for the peer's ACK.
void NoDelay(tcp::socket& socket) {
  error_code ignored;
  socket.set_option(tcp::no_delay(true), ignored);
}

// The cast to unsigned char is required because std::tolower is undefined for negative values,
// which a plain char above 127 can be.
std::string Lower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string_view Trim(std::string_view text) {
  const auto first = text.find_first_not_of(" \t");
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(" \t");
  return text.substr(first, last - first + 1);
}

// True if the comma-separated list holds token, ignoring case.
bool HasToken(std::string_view list, std::string_view token) {
  // In "keep-alive, Upgrade" the second item is " Upgrade", which matches the token upgrade after
  // trimming and lower-casing. An item without a following comma is the last and ends the loop.
  const std::string wanted = Lower(token);
  while (!list.empty()) {
    const auto comma = list.find(',');
    if (Lower(Trim(list.substr(0, comma))) == wanted) return true;
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return false;
}

// An HTTP/1.x request head, without its final empty line.
struct RequestHead {
  std::string method;
  std::string target;
  std::map<std::string, std::string> headers;  // names lower-cased
};

std::string_view FirstLine(std::string_view head) {
  return head.substr(0, head.find("\r\n"));
}

// Expects the head without its blank line. Gives nullopt unless the first line has exactly two
// spaces, a nonempty method and target and an HTTP/1.x version, and every further line has a name
// before its colon.
std::optional<RequestHead> ParseHead(std::string_view head) {
  RequestHead out;
  const std::string_view line = FirstLine(head);
  // For "GET /ws HTTP/1.1" the spaces are at 3 and 7, so the method is the first 3 characters and
  // the target the 7 - 3 - 1 = 3 from index 4. A missing first space makes space2 npos as well, so
  // one test covers both.
  const auto space1 = line.find(' ');
  const auto space2 = space1 == std::string_view::npos ? space1 : line.find(' ', space1 + 1);
  if (space2 == std::string_view::npos || line.find(' ', space2 + 1) != std::string_view::npos) {
    return std::nullopt;
  }
  if (!line.substr(space2 + 1).starts_with("HTTP/1.")) return std::nullopt;
  out.method = line.substr(0, space1);
  out.target = line.substr(space1 + 1, space2 - space1 - 1);
  if (out.method.empty() || out.target.empty()) return std::nullopt;

  std::string_view rest = line.size() < head.size() ? head.substr(line.size() + 2) : "";
  while (!rest.empty()) {
    const auto end = rest.find("\r\n");
    const std::string_view field = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 2);
    const auto colon = field.find(':');
    if (colon == std::string_view::npos || colon == 0) return std::nullopt;
    const std::string value(Trim(field.substr(colon + 1)));
    // A repeated header is joined in order with ", ", which keeps list headers usable by
    // HasToken(): two Connection lines "keep-alive" and "Upgrade" become "keep-alive, Upgrade".
    auto [it, inserted] = out.headers.try_emplace(Lower(field.substr(0, colon)), value);
    if (!inserted) it->second += ", " + value;
  }
  return out;
}

// The name must be lower-case like the keys. A missing header and an empty one both give an empty
// view, and the view is valid only as long as head.
std::string_view Header(const RequestHead& head, const std::string& name) {
  const auto it = head.headers.find(name);
  return it == head.headers.end() ? std::string_view() : std::string_view(it->second);
}

// Why a request is not a WebSocket upgrade; empty if it is one.
std::string UpgradeProblem(const RequestHead& head) {
  // Upgrade and Connection are searched as lists, since clients may send further tokens in them;
  // the version must match exactly. The text goes into the error that ends the connection, not
  // into the reply.
  if (head.method != "GET") return "the method is " + head.method + ", not GET";
  if (!HasToken(Header(head, "upgrade"), "websocket")) return "no Upgrade: websocket";
  if (!HasToken(Header(head, "connection"), "upgrade")) return "no Connection: Upgrade";
  if (Header(head, "sec-websocket-version") != "13") return "Sec-WebSocket-Version is not 13";
  if (Header(head, "sec-websocket-key").empty()) return "no Sec-WebSocket-Key";
  return {};
}

// The Sec-WebSocket-Accept value for a Sec-WebSocket-Key.
std::string AcceptKey(std::string_view key) {
  // RFC 6455 fixes both the appended GUID and SHA-1, and the client checks the result, so neither
  // can be replaced.
  const std::string input = std::string(key) + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (EVP_Digest(input.data(), input.size(), digest, &size, EVP_sha1(), nullptr) != 1) return {};
  // Base64 turns 3 bytes into 4 characters, and EVP_EncodeBlock adds a zero that its result does
  // not count. A SHA-1 digest of 20 bytes gives 4 * 7 = 28 characters; the buffer, sized for a
  // 64-byte digest, has 4 * 22 + 1 = 89.
  unsigned char encoded[4 * ((EVP_MAX_MD_SIZE + 2) / 3) + 1];
  const int length = EVP_EncodeBlock(encoded, digest, static_cast<int>(size));
  return std::string(reinterpret_cast<const char*>(encoded), static_cast<std::size_t>(length));
}

// The header of one unmasked, final frame with a payload of `size` bytes.
std::string FrameHeader(std::uint8_t opcode, std::size_t size) {
  std::string header;
  // 0x80 is the final bit, so a text frame starts with 0x81. Lengths up to 125 fit in the second
  // byte; 126 announces two big-endian length bytes and 127 eight. A payload of 2,000 gives 126,
  // 0x07, 0xD0, while 100,000 exceeds 0xFFFF and takes the eight-byte form.
  header.push_back(static_cast<char>(0x80 | opcode));
  if (size < 126) {
    header.push_back(static_cast<char>(size));
  } else if (size <= 0xFFFF) {
    header.push_back(static_cast<char>(126));
    header.push_back(static_cast<char>((size >> 8) & 0xFF));
    header.push_back(static_cast<char>(size & 0xFF));
  } else {
    header.push_back(static_cast<char>(127));
    for (int shift = 56; shift >= 0; shift -= 8)
      header.push_back(static_cast<char>((size >> shift) & 0xFF));
  }
  return header;
}

std::string Frame(std::uint8_t opcode, std::string_view payload) {
  return FrameHeader(opcode, payload.size()).append(payload);
}

// A close frame's payload: the code, big-endian, then the reason.
std::string ClosePayload(std::uint16_t code, std::string_view reason) {
  std::string payload;
  // Code 4001 is 0x0FA1 and is sent as 0x0F, 0xA1. The reason is cut at 123 bytes because the code
  // takes the other 2.
  payload.push_back(static_cast<char>(code >> 8));
  payload.push_back(static_cast<char>(code & 0xFF));
  payload.append(reason.substr(0, 123));  // a control frame carries at most 125 bytes
  return payload;
}

}  // namespace

namespace detail {

// One WebSocket connection of TestWSServer, from the accepted socket on.
class WSConnection : public std::enable_shared_from_this<WSConnection> {
 public:
  // Called on the strand once both handshakes are done; false means the
  // server is stopping and will not run a handler.
  using OnOpen = std::function<bool(const std::shared_ptr<WSConnection>&)>;

  // strand_ is declared, and so initialised, before stream_, because the executor has to be taken
  // from the socket before the socket is moved. It is the strand the server accepted the socket
  // on, so completions of the stream and the timer are serialised with the work posted here.
  WSConnection(tcp::socket socket, ssl::context& tls, OnOpen on_open)
      : strand_(socket.get_executor()),
        stream_(std::move(socket), tls),
        timer_(strand_),
        on_open_(std::move(on_open)) {}

  // Any thread.

  void Start() {
    // Each pending handler or posted task holds a shared_ptr, which keeps the connection alive;
    // the server's list has only weak pointers. shared_from_this() needs an existing shared_ptr,
    // so this step cannot move into the constructor.
    asio::post(strand_, [self = shared_from_this()] { self->Begin(); });
  }

  void Stop(core::Error why) {
    asio::post(strand_, [self = shared_from_this(), why] { self->Terminate(why); });
  }

  // The handler's thread, once the connection is open.

  const std::string& Target() const { return target_; }
  const std::map<std::string, std::string>& Headers() const { return headers_; }

  // Messages queued before the client closed are still returned; the end of input is reported only
  // when the inbox is empty. A binary message is taken off the queue and reported as an error, so
  // the next call sees the one after it. An ended input wraps ErrConnectionClosed, a timeout
  // core::ErrTimeout.
  core::Result<std::string> Read(std::chrono::milliseconds limit) {
    std::unique_lock lock(mu_);
    // Raised, and unanswered_ emptied, under one lock, so OnPing() either finds a reader and
    // answers by itself or has left its ping in the list taken here. No ping falls between the two
    // or is answered twice.
    ++readers_;
    if (!unanswered_.empty()) {
      asio::post(strand_, [self = shared_from_this(), pings = std::exchange(unanswered_, {})] {
        for (const std::string& ping : pings)
          self->SendPong(ping);
      });
    }
    cv_.wait_until(lock, core::DeadlineAfter(limit),
                   [this] { return !inbox_.empty() || input_end_.has_value(); });
    --readers_;
    if (!inbox_.empty()) {
      Message message = std::move(inbox_.front());
      inbox_.pop_front();
      if (message.binary) {
        return core::Fail(core::Errorf("read: a binary message of {} bytes where text was expected",
                                       message.data.size()));
      }
      return std::move(message.data);
    }
    if (input_end_) return core::Fail(core::Errorf("read: {}", *input_end_));
    return core::Fail(
        core::Errorf("read: no message within {} ms: {}", Millis(limit), core::ErrTimeout));
  }

  // Writes a whole frame and waits until it is on the socket.
  core::Status Send(std::string frame) {
    // The job is shared with the strand: after a timeout the frame can still be queued or being
    // written, and its bytes and promise must outlive this call.
    auto job = std::make_shared<WriteJob>();
    job->bytes = std::move(frame);
    std::future<core::Status> written = job->done.get_future();
    asio::post(strand_, [self = shared_from_this(), job] { self->Enqueue(job); });
    if (written.wait_until(core::DeadlineAfter(kWriteLimit)) != std::future_status::ready) {
      return core::Fail(core::Errorf("write: not written within {} ms: {}", Millis(kWriteLimit),
                                     core::ErrTimeout));
    }
    return written.get();
  }

  void CloseAbruptly() {
    Stop(core::Errorf("the test closed the connection abruptly: {}", ErrConnectionClosed));
    static_cast<void>(WaitEnded(kEndLimit));
  }

  // Starts the closing handshake and waits for the connection to end. If closing has already
  // begun, no second close frame is sent and the call only waits. Success requires the client's
  // close frame; a connection that ended without one is an error although it is closed.
  core::Status Close(std::uint16_t code, std::string_view reason) {
    asio::post(strand_, [self = shared_from_this(), payload = ClosePayload(code, reason)] {
      if (self->phase_ == Phase::kOpen && !self->close_sent_) self->SendClose(payload);
    });
    if (auto ended = WaitEnded(kEndLimit); !ended)
      return core::Fail(core::Errorf("close: {}", ended.error()));
    std::lock_guard lock(mu_);
    if (!client_close_code_) {
      return core::Fail(
          core::Errorf("close: the connection ended without the client's close frame"));
    }
    return {};
  }

  // The handler has returned: close the connection unless it has ended.
  void Finish() { static_cast<void>(Close(1000, {})); }

  core::Status WaitEnded(std::chrono::milliseconds limit) {
    std::unique_lock lock(mu_);
    if (!cv_.wait_until(lock, core::DeadlineAfter(limit), [this] { return ended_; })) {
      return core::Fail(core::Errorf("the connection did not end within {} ms: {}", Millis(limit),
                                     core::ErrTimeout));
    }
    return {};
  }

  core::Status WaitForPings(int count, std::chrono::milliseconds limit) {
    std::unique_lock lock(mu_);
    if (!cv_.wait_until(lock, core::DeadlineAfter(limit), [&] { return pings_ >= count; })) {
      return core::Fail(core::Errorf("{} of {} pings within {} ms: {}", pings_, count,
                                     Millis(limit), core::ErrTimeout));
    }
    return {};
  }

  int PingsSeen() const {
    std::lock_guard lock(mu_);
    return pings_;
  }

  std::optional<std::uint16_t> ClientCloseCode() const {
    std::lock_guard lock(mu_);
    return client_close_code_;
  }

 private:
  // Moves forward only. SendClose() enters kClosing, for either side's close or a protocol error,
  // and Terminate() enters kEnded from any phase.
  enum class Phase { kHandshake, kOpen, kClosing, kEnded };

  struct WriteJob {
    std::string bytes;
    bool close = false;
    // Must be set once only, by the write's completion or by the code that drops the job; a second
    // set_value would throw.
    std::promise<core::Status> done;
  };

  struct Message {
    bool binary = false;
    std::string data;
  };

  // Everything below runs on the strand.

  void Begin() {
    ArmTimer(kHandshakeLimit, Phase::kHandshake);
    stream_.async_handshake(ssl::stream_base::server, [self = shared_from_this()](
                                                          const error_code& ec) {
      // A Terminate() that ran while the operation was pending has closed the socket and reported
      // the end, so there is nothing left to do. Other completion handlers here start with the
      // same test.
      if (self->phase_ == Phase::kEnded) return;
      if (ec) {
        self->Terminate(core::Errorf("TLS handshake: {}: {}", ec.message(), ErrConnectionClosed));
        return;
      }
      self->ReadHead();
    });
  }

  // Ends the connection when `limit` passes while it is still in `phase`.
  void ArmTimer(std::chrono::milliseconds limit, Phase phase) {
    timer_.expires_after(limit);
    timer_.async_wait([self = shared_from_this(), phase, limit](const error_code& ec) {
      // Cancelling the timer or giving it a new time completes the old wait with an error. A wait
      // that had already expired can still arrive without one, so the phase is compared as well.
      if (ec || self->phase_ != phase) return;
      self->Terminate(core::Errorf("{} took longer than {} ms: {}",
                                   phase == Phase::kHandshake ? "the handshake" : "closing",
                                   Millis(limit), ErrConnectionClosed));
    });
  }

  void ReadHead() {
    stream_.async_read_some(
        asio::buffer(chunk_), [self = shared_from_this()](const error_code& ec, std::size_t n) {
          if (self->phase_ == Phase::kEnded) return;
          if (ec) {
            self->Terminate(core::Errorf("reading the upgrade request: {}: {}", ec.message(),
                                         ErrConnectionClosed));
            return;
          }
          self->in_.append(self->chunk_.data(), n);
          const auto end = self->in_.find("\r\n\r\n");
          if (end == std::string::npos) {
            if (self->in_.size() > kMaxHead) {
              self->Terminate(core::Errorf("upgrade request too long: {}", ErrConnectionClosed));
            } else {
              self->ReadHead();
            }
            return;
          }
          const std::string head = self->in_.substr(0, end);
          // Bytes after the marker stay in in_, so frames that a client sends right behind its
          // request are not lost; ParseFrames() gets them after the upgrade.
          self->in_.erase(0, end + 4);
          self->Upgrade(head);
        });
  }

  void Upgrade(std::string_view head) {
    // A malformed head and a request that is no upgrade get the same 400 reply, and the connection
    // ends whether or not the reply could be written. head_out_ is a member because the buffer
    // must stay valid until the write completes.
    const std::optional<RequestHead> request = ParseHead(head);
    const std::string problem = request ? UpgradeProblem(*request) : "malformed request";
    if (!problem.empty()) {
      head_out_ = "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
      asio::async_write(stream_, asio::buffer(head_out_),
                        [self = shared_from_this(), problem](const error_code&, std::size_t) {
                          self->Terminate(core::Errorf("refused the upgrade: {}: {}", problem,
                                                       ErrConnectionClosed));
                        });
      return;
    }
    target_ = request->target;
    headers_ = request->headers;
    head_out_ =
        "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Accept: " +
        AcceptKey(Header(*request, "sec-websocket-key")) + "\r\n\r\n";
    asio::async_write(
        stream_, asio::buffer(head_out_),
        [self = shared_from_this()](const error_code& ec, std::size_t) {
          if (self->phase_ == Phase::kEnded) return;
          if (ec) {
            self->Terminate(core::Errorf("writing the upgrade response: {}: {}", ec.message(),
                                         ErrConnectionClosed));
            return;
          }
          // Must be set before ParseFrames(), which may already have pings to answer. It also
          // makes a handshake timeout that is already queued find a different phase.
          self->phase_ = Phase::kOpen;
          self->timer_.cancel();
          if (!self->on_open_(self)) {
            self->Terminate(core::Errorf("the test server is stopping: {}", ErrConnectionClosed));
            return;
          }
          // Parses before reading: frames that arrived together with the request would otherwise
          // wait for the client's next bytes.
          if (self->ParseFrames()) self->ReadFrames();
        });
  }

  void ReadFrames() {
    stream_.async_read_some(
        asio::buffer(chunk_), [self = shared_from_this()](const error_code& ec, std::size_t n) {
          if (self->phase_ == Phase::kEnded) return;
          if (ec) {
            self->Terminate(
                core::Errorf("the client went away ({}): {}", ec.message(), ErrConnectionClosed));
            return;
          }
          self->in_.append(self->chunk_.data(), n);
          if (self->ParseFrames()) self->ReadFrames();
        });
  }

  // Handles every whole frame in in_; false once reading should stop.
  bool ParseFrames() {
    // Takes one frame per round from the front of in_. An incomplete frame is left untouched, and
    // the next read appends to it and parses it again from its first byte. Flags and length are
    // checked before waiting for the payload, so a bad frame is refused without buffering it.
    for (;;) {
      const auto byte = [this](std::size_t i) { return static_cast<std::uint8_t>(in_[i]); };
      if (in_.size() < 2) return true;
      const bool fin = (byte(0) & 0x80) != 0;
      const bool reserved = (byte(0) & 0x70) != 0;
      const auto opcode = static_cast<std::uint8_t>(byte(0) & 0x0F);
      const bool masked = (byte(1) & 0x80) != 0;
      std::uint64_t length = byte(1) & 0x7Fu;
      std::size_t at = 2;
      // A 7-bit length of 126 or 127 says that the real one follows in 2 or 8 big-endian bytes.
      // For 300 bytes they are 0x01, 0x2C, giving (1 << 8) | 44 = 300, and at moves from 2 to 4.
      if (length == 126 || length == 127) {
        const std::size_t bytes = length == 126 ? 2 : 8;
        if (in_.size() < at + bytes) return true;
        length = 0;
        for (std::size_t i = 0; i < bytes; ++i)
          length = (length << 8) | byte(at + i);
        at += bytes;
      }
      if (reserved) return ProtocolError(kCloseProtocolError, "reserved bits set");
      if (!masked) return ProtocolError(kCloseProtocolError, "unmasked frame");
      if (opcode >= kClose && (!fin || length > 125)) {
        return ProtocolError(kCloseProtocolError, "fragmented or long control frame");
      }
      // Must come before the sum below, which a 64-bit length near the maximum would overflow.
      if (length > kMaxMessage) return ProtocolError(kCloseTooBig, "frame too big");
      // The 4 bytes are the mask. A masked "hello" with the short header needs 2 + 4 + 5 = 11
      // bytes.
      if (in_.size() < at + 4 + length) return true;

      std::string payload = in_.substr(at + 4, length);
      // Each byte is combined with mask byte i % 4. The mask is read from in_, so the frame may be
      // erased only afterwards.
      for (std::size_t i = 0; i < payload.size(); ++i)
        payload[i] = static_cast<char>(payload[i] ^ in_[at + i % 4]);
      in_.erase(0, at + 4 + length);

      switch (opcode) {
        case kContinuation:
          // fragmented_ tells whether a message is open, since partial_ can be empty even then.
          // The type is remembered from the first frame, because continuations carry none.
          if (!fragmented_) return ProtocolError(kCloseProtocolError, "continuation of nothing");
          partial_ += payload;
          if (partial_.size() > kMaxMessage) return ProtocolError(kCloseTooBig, "message too big");
          if (fin) {
            fragmented_ = false;
            Deliver(partial_binary_, std::exchange(partial_, {}));
          }
          break;
        case kText:
        case kBinary:
          if (fragmented_) return ProtocolError(kCloseProtocolError, "message inside a message");
          if (fin) {
            Deliver(opcode == kBinary, std::move(payload));
          } else {
            fragmented_ = true;
            partial_binary_ = opcode == kBinary;
            partial_ = std::move(payload);
          }
          break;
        case kClose:
          return OnClose(payload);
        case kPing:
          OnPing(std::move(payload));
          break;
        case kPong:
          break;
        default:
          return ProtocolError(kCloseProtocolError, "unknown opcode");
      }
    }
  }

  void Deliver(bool binary, std::string data) {
    {
      std::lock_guard lock(mu_);
      inbox_.push_back(Message{binary, std::move(data)});
    }
    cv_.notify_all();
  }

  void OnPing(std::string payload) {
    bool answer = false;
    {
      std::lock_guard lock(mu_);
      // A ping is counted in either case, but answered at once only while a Read() is waiting;
      // otherwise it is kept for the next Read().
      ++pings_;
      answer = readers_ > 0;
      if (!answer) unanswered_.push_back(payload);
    }
    cv_.notify_all();
    if (answer) SendPong(payload);
  }

  // One byte cannot hold a code and is a protocol error; an empty payload is recorded as code 0.
  // The code and input_end_ are set under one lock, so a Read() that fails because of the close
  // finds the code available. Returning false ends reading, so anything behind the close frame is
  // ignored.
  bool OnClose(std::string_view payload) {
    if (payload.size() == 1) return ProtocolError(kCloseProtocolError, "one-byte close frame");
    std::uint16_t code = 0;
    if (payload.size() >= 2) {
      code = static_cast<std::uint16_t>((static_cast<std::uint8_t>(payload[0]) << 8) |
                                        static_cast<std::uint8_t>(payload[1]));
    }
    close_received_ = true;
    {
      std::lock_guard lock(mu_);
      client_close_code_ = code;
      if (!input_end_) {
        input_end_ = core::Errorf("the client closed the connection (code {}): {}", code,
                                  ErrConnectionClosed);
      }
    }
    cv_.notify_all();
    // If this side closed first, the client's frame is the answer and nothing more is sent.
    if (!close_sent_) SendClose(std::string(payload.substr(0, 2)));  // echo the code
    MaybeShutdown();
    return false;
  }

  // Does not wait for the client's close frame: fail_after_close_ ends the connection as soon as
  // the frame with the code has been written. If a close frame was sent before, the connection
  // ends at once. An end already recorded keeps its first reason.
  bool ProtocolError(std::uint16_t code, std::string_view what) {
    const core::Error why =
        core::Errorf("the client broke the WebSocket protocol ({}): {}", what, ErrConnectionClosed);
    {
      std::lock_guard lock(mu_);
      if (!input_end_) input_end_ = why;
    }
    cv_.notify_all();
    if (close_sent_) {
      Terminate(why);
    } else {
      fail_after_close_ = true;
      SendClose(ClosePayload(code, what));
    }
    return false;
  }

  void SendPong(const std::string& payload) {
    if (phase_ != Phase::kOpen || close_sent_) return;
    auto job = std::make_shared<WriteJob>();
    job->bytes = Frame(kPong, payload);
    Push(job);
  }

  void SendClose(std::string payload) {
    // Set when the frame is queued, not when it is written, so nothing can be queued behind it;
    // frames already waiting still go out first. The 2 s limit covers the client's answer and the
    // TLS shutdown.
    close_sent_ = true;
    phase_ = Phase::kClosing;
    ArmTimer(kCloseLimit, Phase::kClosing);
    auto job = std::make_shared<WriteJob>();
    job->bytes = Frame(kClose, payload);
    job->close = true;
    Push(job);
  }

  // A data frame from the handler.
  void Enqueue(const std::shared_ptr<WriteJob>& job) {
    // The promise is fulfilled here as well, so that Send() returns at once instead of waiting out
    // its limit.
    if (phase_ != Phase::kOpen || close_sent_) {
      job->done.set_value(core::Fail(
          core::Errorf("write: the connection is closing or closed: {}", ErrConnectionClosed)));
      return;
    }
    Push(job);
  }

  void Push(const std::shared_ptr<WriteJob>& job) {
    // The TLS stream allows one write at a time; further jobs wait in order, and each completion
    // starts the next.
    writes_.push_back(job);
    if (!writing_) WriteNext();
  }

  void WriteNext() {
    writing_ = true;
    std::shared_ptr<WriteJob> job = writes_.front();
    asio::async_write(stream_, asio::buffer(job->bytes),
                      [self = shared_from_this(), job](const error_code& ec, std::size_t) {
                        // Cleared, and the job popped, before anything else: a Terminate() from
                        // this handler then fails the jobs that remain and does not take one of
                        // them for the write in flight.
                        self->writing_ = false;
                        if (!self->writes_.empty() && self->writes_.front() == job)
                          self->writes_.pop_front();
                        if (ec) {
                          const core::Error why =
                              core::Errorf("write: {}: {}", ec.message(), ErrConnectionClosed);
                          job->done.set_value(core::Fail(why));
                          self->Terminate(why);
                          return;
                        }
                        job->done.set_value({});
                        if (job->close) {
                          self->close_written_ = true;
                          if (self->fail_after_close_) {
                            self->Terminate(core::Errorf("closed after a protocol error: {}",
                                                         ErrConnectionClosed));
                            return;
                          }
                          self->MaybeShutdown();
                        }
                        if (!self->writes_.empty() && self->phase_ != Phase::kEnded)
                          self->WriteNext();
                      });
  }

  // Once both close frames have passed, ends TLS (close_notify both ways)
  // and then the TCP connection.
  void MaybeShutdown() {
    // Called when the client's close frame arrives and when this side's has been written;
    // whichever comes second passes the test. No read is pending by then, since OnClose() has
    // ended reading.
    if (!close_received_ || !close_written_ || shutting_down_ || phase_ == Phase::kEnded) return;
    shutting_down_ = true;
    stream_.async_shutdown([self = shared_from_this()](const error_code&) {
      self->Terminate(core::Errorf("closed: {}", ErrConnectionClosed));
    });
  }

  // Closes the socket at once; every later call is a no-op.
  void Terminate(const core::Error& why) {
    if (phase_ == Phase::kEnded) return;
    // Set first, so that the handlers of operations cancelled by the close below find the
    // connection ended.
    phase_ = Phase::kEnded;
    timer_.cancel();
    error_code ignored;
    stream_.lowest_layer().close(ignored);
    // The write in flight, if any, completes with an error by itself.
    const std::size_t keep = writing_ ? 1 : 0;
    // A job being written keeps its promise unset, since its completion will set it; the ones
    // behind it will never be written and fail here.
    for (std::size_t i = keep; i < writes_.size(); ++i)
      writes_[i]->done.set_value(core::Fail(core::Errorf("write: {}", why)));
    writes_.resize(std::min(keep, writes_.size()));
    {
      std::lock_guard lock(mu_);
      if (!input_end_) input_end_ = why;
      ended_ = true;
    }
    cv_.notify_all();
  }

  asio::any_io_executor strand_;
  ssl::stream<tcp::socket> stream_;
  asio::steady_timer timer_;
  OnOpen on_open_;

  // Strand only.
  Phase phase_ = Phase::kHandshake;
  std::array<char, 16 * 1024> chunk_{};
  std::string in_;        // bytes read and not yet handled
  std::string head_out_;  // the upgrade response
  std::deque<std::shared_ptr<WriteJob>> writes_;
  bool writing_ = false;
  bool close_sent_ = false;
  bool close_written_ = false;
  bool close_received_ = false;
  bool fail_after_close_ = false;
  bool shutting_down_ = false;
  bool fragmented_ = false;
  bool partial_binary_ = false;
  std::string partial_;

  // Written on the strand before the handler starts, read-only afterwards.
  std::string target_;
  std::map<std::string, std::string> headers_;

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Message> inbox_;
  std::vector<std::string> unanswered_;  // pings that came while nobody read
  int readers_ = 0;
  int pings_ = 0;
  std::optional<core::Error> input_end_;  // why no more messages will come
  std::optional<std::uint16_t> client_close_code_;
  bool ended_ = false;
};

}  // namespace detail

// TestWSServer::Peer

TestWSServer::Peer::Peer(std::shared_ptr<detail::WSConnection> conn) : conn_(std::move(conn)) {}
TestWSServer::Peer::~Peer() = default;

const std::string& TestWSServer::Peer::Target() const {
  return conn_->Target();
}
const std::map<std::string, std::string>& TestWSServer::Peer::Headers() const {
  return conn_->Headers();
}
core::Result<std::string> TestWSServer::Peer::Read(std::chrono::milliseconds limit) {
  return conn_->Read(limit);
}
core::Status TestWSServer::Peer::Write(std::string_view text) {
  return conn_->Send(Frame(kText, text));
}
core::Status TestWSServer::Peer::WriteBinaryOrLarge(std::size_t bytes) {
  return conn_->Send(FrameHeader(kText, bytes).append(bytes, 'x'));
}
void TestWSServer::Peer::CloseAbruptly() {
  conn_->CloseAbruptly();
}
core::Status TestWSServer::Peer::Close(std::uint16_t code, std::string_view reason) {
  return conn_->Close(code, reason);
}
core::Status TestWSServer::Peer::WaitClosed(std::chrono::milliseconds limit) {
  return conn_->WaitEnded(limit);
}
int TestWSServer::Peer::PingsSeen() const {
  return conn_->PingsSeen();
}
core::Status TestWSServer::Peer::WaitForPings(int count, std::chrono::milliseconds limit) {
  return conn_->WaitForPings(count, limit);
}
std::optional<std::uint16_t> TestWSServer::Peer::ClientCloseCode() const {
  return conn_->ClientCloseCode();
}

// TestWSServer

struct TestWSServer::Impl {
  // The acceptor is bound and the port read before the I/O thread starts, so clients can connect
  // as soon as the constructor returns. The certificate and key are loaded into the TLS context,
  // so cert is not needed afterwards.
  Impl(const KeyPair& cert, std::function<void(Peer&)> handler_fn)
      : acceptor(io.Context()), handler(std::move(handler_fn)) {
    tls.set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 |
                    ssl::context::no_sslv3 | ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1);
    tls.use_certificate_chain(asio::buffer(cert.cert_pem));
    tls.use_private_key(asio::buffer(cert.key_pem), ssl::context::pem);
    Listen(acceptor);
    port = acceptor.local_endpoint().port();
    Accept();
    io.Start();
  }

  // The order matters. stopping comes first, so no handler thread is added from then on; ending
  // the connections wakes handlers blocked in a read or a wait; then the threads are joined. The
  // loop is stopped last, because a returning handler still posts its close and waits for the
  // strand.
  ~Impl() {
    {
      std::lock_guard lock(mu);
      stopping = true;
    }
    // Runs on the I/O thread because Accept() uses the acceptor there. Stop() only posts, so
    // holding mu does not wait for a connection.
    io.Call([this] {
      error_code ignored;
      acceptor.close(ignored);
      std::lock_guard lock(mu);
      for (const auto& weak : conns) {
        if (auto conn = weak.lock()) {
          conn->Stop(core::Errorf("the test server is stopping: {}", ErrConnectionClosed));
        }
      }
    });
    std::vector<std::thread> handlers;
    {
      std::lock_guard lock(mu);
      // Taken out under the lock but joined without it, because a handler may call Connections(),
      // which takes mu.
      handlers = std::move(threads);
    }
    for (std::thread& thread : handlers)
      thread.join();
    io.Stop();
  }

  void Accept() {
    acceptor.async_accept(
        asio::make_strand(io.Context()), [this](const error_code& ec, tcp::socket socket) {
          if (ec) return;  // closed, or out of descriptors: stop accepting
          NoDelay(socket);
          auto conn = std::make_shared<detail::WSConnection>(
              std::move(socket), tls,
              [this](const std::shared_ptr<detail::WSConnection>& open) { return Open(open); });
          {
            std::lock_guard lock(mu);
            // A connection whose accept was already queued when the destructor went through conns
            // would never be told to stop, so it is dropped here.
            if (stopping) return;
            std::erase_if(conns, [](const auto& weak) { return weak.expired(); });
            conns.push_back(conn);
          }
          conn->Start();
          Accept();
        });
  }

  // Runs on the connection's strand when the upgrade is done. Counting and starting the thread
  // happen under one lock, so whoever sees the new count knows that the handler was started.
  bool Open(const std::shared_ptr<detail::WSConnection>& conn) {
    std::lock_guard lock(mu);
    if (stopping) return false;
    ++connections;
    threads.emplace_back([this, conn] {
      {
        // The thread keeps the connection alive through conn. Finish() then closes with 1000
        // unless closing has begun, and waits for the end, so joining this thread covers the
        // closing handshake too.
        Peer peer(conn);
        handler(peer);
      }
      conn->Finish();
    });
    cv.notify_all();
    return true;
  }

  ssl::context tls{ssl::context::tls_server};  // outlives the connections the I/O loop holds
  IoThread io;
  tcp::acceptor acceptor;
  std::uint16_t port = 0;
  std::function<void(Peer&)> handler;

  mutable std::mutex mu;
  mutable std::condition_variable cv;
  bool stopping = false;
  int connections = 0;
  std::vector<std::weak_ptr<detail::WSConnection>> conns;
  std::vector<std::thread> threads;
};

TestWSServer::TestWSServer(KeyPair cert, std::function<void(Peer&)> handler)
    : impl_(std::make_unique<Impl>(cert, std::move(handler))) {}

TestWSServer::~TestWSServer() = default;

std::uint16_t TestWSServer::Port() const {
  return impl_->port;
}

// Counts completed upgrades, including connections that have ended since; one that failed during
// TLS is not included.
int TestWSServer::Connections() const {
  std::lock_guard lock(impl_->mu);
  return impl_->connections;
}

core::Status TestWSServer::WaitConnections(int count, std::chrono::milliseconds limit) const {
  std::unique_lock lock(impl_->mu);
  if (!impl_->cv.wait_until(lock, core::DeadlineAfter(limit),
                            [&] { return impl_->connections >= count; })) {
    return core::Fail(core::Errorf("{} of {} connections within {} ms: {}", impl_->connections,
                                   count, Millis(limit), core::ErrTimeout));
  }
  return {};
}

// SilentTCPServer

struct SilentTCPServer::Impl {
  Impl() : acceptor(io.Context()) {
    Listen(acceptor);
    port = acceptor.local_endpoint().port();
    Accept();
    io.Start();
  }

  ~Impl() {
    // The acceptor and the sockets have no lock, so they are closed on the I/O thread, which is
    // the one that uses them while the loop runs.
    io.Call([this] {
      error_code ignored;
      acceptor.close(ignored);
      for (tcp::socket& socket : sockets)
        socket.close(ignored);
    });
    io.Stop();
  }

  void Accept() {
    acceptor.async_accept([this](const error_code& ec, tcp::socket socket) {
      if (ec) return;
      // Keeping the socket is what holds the connection open; nothing is read from it or written
      // to it.
      sockets.push_back(std::move(socket));
      ++connections;
      Accept();
    });
  }

  IoThread io;
  tcp::acceptor acceptor;
  std::uint16_t port = 0;
  std::vector<tcp::socket> sockets;  // I/O thread only
  std::atomic<int> connections{0};
};

SilentTCPServer::SilentTCPServer() : impl_(std::make_unique<Impl>()) {}
SilentTCPServer::~SilentTCPServer() = default;

std::uint16_t SilentTCPServer::Port() const {
  return impl_->port;
}

int SilentTCPServer::Connections() const {
  return impl_->connections.load();
}

// TestConnectProxy

namespace {

// Tunnels write it on the I/O thread and the accessors copy from it under mu. A request adds one
// entry to both lists under one lock, so equal indexes belong to the same request.
struct ProxyLog {
  std::mutex mu;
  std::vector<std::string> requests;
  std::vector<std::string> authorizations;
  int tunnels = 0;
};

struct Authority {
  std::string host;
  std::uint16_t port = 0;
};

// "host:port" or "[v6]:port".
std::optional<Authority> SplitAuthority(std::string_view text) {
  Authority out;
  std::string_view port;
  if (text.starts_with('[')) {
    const auto close = text.find(']');
    // In "[::1]:443" the bracket closes at 4 and the colon must be at 5; the host is "::1" and the
    // port starts at 6. With nothing behind the bracket substr() gives an empty view, which is
    // rejected.
    if (close == std::string_view::npos || text.substr(close + 1, 1) != ":") return std::nullopt;
    out.host = text.substr(1, close - 1);
    port = text.substr(close + 2);
  } else {
    const auto colon = text.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    out.host = text.substr(0, colon);
    port = text.substr(colon + 1);
  }
  unsigned value = 0;
  const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  // The whole rest must be a number from 1 to 65535: "443x" stops early, an empty port fails to
  // parse, and 65536 would not fit into out.port.
  if (ec != std::errc() || end != port.data() + port.size() || value == 0 || value > 0xFFFF ||
      out.host.empty()) {
    return std::nullopt;
  }
  out.port = static_cast<std::uint16_t>(value);
  return out;
}

// "localhost" and IP addresses only: tests never reach the network.
std::optional<asio::ip::address> Resolve(const std::string& host) {
  if (Lower(host) == "localhost") return asio::ip::address(asio::ip::address_v4::loopback());
  error_code ec;
  const asio::ip::address address = asio::ip::make_address(host, ec);
  if (ec) return std::nullopt;
  return address;
}

// One client connection of the proxy: its request, then the tunnel.
class ProxyTunnel : public std::enable_shared_from_this<ProxyTunnel> {
 public:
  // Needs no strand, as its sockets and timer use one io_context run by a single thread. log and
  // required_auth are kept as references and must outlive the tunnel.
  ProxyTunnel(tcp::socket client, ProxyLog& log, const std::string& required_auth)
      : client_(std::move(client)),
        upstream_(client_.get_executor()),
        timer_(client_.get_executor()),
        log_(log),
        required_auth_(required_auth) {}

  void Start() {
    ArmTimer(kHandshakeLimit);
    ReadRequest();
  }

  void Close() {
    // Called from several handlers and from the proxy's destructor; only the first call acts.
    // Closing the sockets completes pending operations, whose handlers then see closed_ and let go
    // of the tunnel.
    if (closed_) return;
    closed_ = true;
    timer_.cancel();
    error_code ignored;
    client_.close(ignored);
    upstream_.close(ignored);
  }

 private:
  // Closes everything unless the tunnel is relaying by the time `limit` passes.
  void ArmTimer(std::chrono::milliseconds limit) {
    timer_.expires_after(limit);
    timer_.async_wait([self = shared_from_this()](const error_code& ec) {
      if (!ec && !self->relaying_) self->Close();
    });
  }

  void ReadRequest() {
    // up_ is borrowed for reading the request; the relay uses it only after the request is
    // complete.
    client_.async_read_some(asio::buffer(up_),
                            [self = shared_from_this()](const error_code& ec, std::size_t n) {
                              if (self->closed_) return;
                              if (ec) {
                                self->Close();
                                return;
                              }
                              self->head_.append(self->up_.data(), n);
                              const auto end = self->head_.find("\r\n\r\n");
                              if (end != std::string::npos) {
                                self->OnRequest(end);
                              } else if (self->head_.size() > kMaxHead) {
                                self->Refuse("431 Request Header Fields Too Large");
                              } else {
                                self->ReadRequest();
                              }
                            });
  }

  void OnRequest(std::size_t end) {
    const std::string_view head = std::string_view(head_).substr(0, end);
    const std::optional<RequestHead> request = ParseHead(head);
    const std::string auth(request ? Header(*request, "proxy-authorization") : "");
    {
      // Logged before the request is judged, so refused requests appear too, and malformed ones
      // with an empty authorization.
      std::lock_guard lock(log_.mu);
      log_.requests.emplace_back(FirstLine(head));
      log_.authorizations.push_back(auth);
    }
    leftover_ = head_.substr(end + 4);  // the client may speak before the 200 arrives
    if (!request) return Refuse("400 Bad Request");
    if (request->method != "CONNECT") return Refuse("405 Method Not Allowed");
    if (!required_auth_.empty() && auth != required_auth_) {
      return Refuse("407 Proxy Authentication Required",
                    "Proxy-Authenticate: Basic realm=\"ovrix-test\"\r\n");
    }
    const std::optional<Authority> authority = SplitAuthority(request->target);
    if (!authority) return Refuse("400 Bad Request");
    const std::optional<asio::ip::address> address = Resolve(authority->host);
    if (!address) return Refuse("502 Bad Gateway");
    upstream_.async_connect(tcp::endpoint(*address, authority->port),
                            [self = shared_from_this()](const error_code& ec) {
                              if (self->closed_) return;
                              if (ec) return self->Refuse("502 Bad Gateway");
                              NoDelay(self->upstream_);
                              self->Established();
                            });
  }

  void Established() {
    reply_ = "HTTP/1.1 200 Connection established\r\n\r\n";
    asio::async_write(client_, asio::buffer(reply_),
                      [self = shared_from_this()](const error_code& ec, std::size_t) {
                        if (self->closed_) return;
                        if (ec) return self->Close();
                        self->relaying_ = true;
                        self->timer_.cancel();
                        {
                          std::lock_guard lock(self->log_.mu);
                          // Counted before relaying starts, so a client that has got data through
                          // the tunnel finds it counted.
                          ++self->log_.tunnels;
                        }
                        if (self->leftover_.empty()) return self->Relay();
                        // Bytes the client sent behind its request must reach the upstream before
                        // anything Pump() reads, so relaying starts only when this write is done.
                        asio::async_write(self->upstream_, asio::buffer(self->leftover_),
                                          [self](const error_code& write_ec, std::size_t) {
                                            if (self->closed_) return;
                                            if (write_ec) return self->Close();
                                            self->Relay();
                                          });
                      });
  }

  // Answers with `status` and closes once the client has read it (or after
  // kCloseLimit), so the answer is not lost to a reset.
  void Refuse(std::string_view status, std::string_view extra_headers = {}) {
    reply_ = "HTTP/1.1 ";
    reply_.append(status).append("\r\n").append(extra_headers);
    reply_ += "Content-Length: 0\r\nConnection: close\r\n\r\n";
    asio::async_write(client_, asio::buffer(reply_),
                      [self = shared_from_this()](const error_code& ec, std::size_t) {
                        if (self->closed_) return;
                        if (ec) return self->Close();
                        error_code ignored;
                        // Tells the client that nothing more follows while this side can still
                        // read. Drain() then discards input until the client closes or the new
                        // limit fires, which still applies because relaying_ is false.
                        self->client_.shutdown(tcp::socket::shutdown_send, ignored);
                        self->ArmTimer(kCloseLimit);
                        self->Drain();
                      });
  }

  void Drain() {
    client_.async_read_some(asio::buffer(up_),
                            [self = shared_from_this()](const error_code& ec, std::size_t) {
                              if (self->closed_) return;
                              if (ec) return self->Close();
                              self->Drain();
                            });
  }

  void Relay() {
    Pump(true);
    Pump(false);
  }

  // Copies one direction: client to upstream when `up`, else back.
  void Pump(bool up) {
    // A chunk is written in full before the next read, so the buffer is not overwritten while in
    // use and a slow receiver holds the sender back.
    tcp::socket& from = up ? client_ : upstream_;
    std::array<char, 16 * 1024>& buffer = up ? up_ : down_;
    from.async_read_some(asio::buffer(buffer),
                         [self = shared_from_this(), up](const error_code& ec, std::size_t n) {
                           if (self->closed_) return;
                           if (ec) return self->EndDirection(up, ec == asio::error::eof);
                           tcp::socket& to = up ? self->upstream_ : self->client_;
                           const std::array<char, 16 * 1024>& data = up ? self->up_ : self->down_;
                           asio::async_write(to, asio::buffer(data.data(), n),
                                             [self, up](const error_code& write_ec, std::size_t) {
                                               if (self->closed_) return;
                                               if (write_ec) return self->Close();
                                               self->Pump(up);
                                             });
                         });
  }

  // One side finished sending: pass the end on, and close once both have.
  void EndDirection(bool up, bool clean) {
    // Half-closing lets the other direction finish: if the client ends first, the upstream gets
    // eof but can still send its last bytes.
    if (!clean) return Close();
    error_code ignored;
    (up ? upstream_ : client_).shutdown(tcp::socket::shutdown_send, ignored);
    (up ? up_done_ : down_done_) = true;
    if (up_done_ && down_done_) Close();
  }

  tcp::socket client_;
  tcp::socket upstream_;
  asio::steady_timer timer_;
  ProxyLog& log_;
  const std::string& required_auth_;

  std::array<char, 16 * 1024> up_{};
  std::array<char, 16 * 1024> down_{};
  std::string head_;
  std::string leftover_;
  std::string reply_;
  bool relaying_ = false;
  bool closed_ = false;
  bool up_done_ = false;
  bool down_done_ = false;
};

}  // namespace

struct TestConnectProxy::Impl {
  explicit Impl(std::string auth) : required_auth(std::move(auth)), acceptor(io.Context()) {
    Listen(acceptor);
    port = acceptor.local_endpoint().port();
    Accept();
    io.Start();
  }

  ~Impl() {
    // Tunnels have no lock of their own, so they are closed on the I/O thread. No other thread
    // waits on a tunnel, so the loop can be stopped right after.
    io.Call([this] {
      error_code ignored;
      acceptor.close(ignored);
      for (const auto& weak : tunnels) {
        if (auto tunnel = weak.lock()) tunnel->Close();
      }
    });
    io.Stop();
  }

  void Accept() {
    acceptor.async_accept([this](const error_code& ec, tcp::socket socket) {
      if (ec) return;
      NoDelay(socket);
      auto tunnel = std::make_shared<ProxyTunnel>(std::move(socket), log, required_auth);
      // The list holds weak pointers, since a tunnel lives through its pending handlers; entries
      // of finished ones are removed at the next accept.
      std::erase_if(tunnels, [](const auto& weak) { return weak.expired(); });
      tunnels.push_back(tunnel);
      tunnel->Start();
      Accept();
    });
  }

  // Tunnels refer to these two; both outlive the I/O loop that holds them.
  const std::string required_auth;
  ProxyLog log;

  IoThread io;
  tcp::acceptor acceptor;
  std::uint16_t port = 0;
  std::vector<std::weak_ptr<ProxyTunnel>> tunnels;  // I/O thread only
};

TestConnectProxy::TestConnectProxy(std::string required_auth)
    : impl_(std::make_unique<Impl>(std::move(required_auth))) {}

TestConnectProxy::~TestConnectProxy() = default;

std::uint16_t TestConnectProxy::Port() const {
  return impl_->port;
}

std::vector<std::string> TestConnectProxy::Requests() const {
  std::lock_guard lock(impl_->log.mu);
  return impl_->log.requests;
}

std::vector<std::string> TestConnectProxy::Authorizations() const {
  std::lock_guard lock(impl_->log.mu);
  return impl_->log.authorizations;
}

int TestConnectProxy::Tunnels() const {
  std::lock_guard lock(impl_->log.mu);
  return impl_->log.tunnels;
}

}  // namespace ovrix::testing
