/*
 * Plays the server's half of a TURN login far enough to see which credentials a client uses. The
 * constructor binds a loopback UDP socket and starts a thread in Serve, which parses each datagram
 * by hand. An Allocate request without credentials gets the reply built by Unauthorized; one with
 * them is checked by IntegrityOk, and the outcome is stored under mu_ for Wait. The realm in the
 * reply is also part of the key used for that check, so both must use the same constant.
 */
#include "turn_probe.h"

#include <gio/gio.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <array>
#include <memory>
#include <string_view>
#include <utility>
#include <vector>

namespace ovrix::rtc::testing {
namespace {

constexpr std::uint16_t kAllocate = 0x0003;
constexpr std::uint16_t kAllocateError = 0x0113;
constexpr std::uint16_t kUsername = 0x0006;
constexpr std::uint16_t kIntegrity = 0x0008;
constexpr std::uint16_t kErrorCode = 0x0009;
constexpr std::uint16_t kRealm = 0x0014;
constexpr std::uint16_t kNonce = 0x0015;
// A STUN header: type and length of two bytes each, the four-byte cookie and the twelve-byte
// transaction id.
constexpr std::size_t kHeader = 20;
constexpr const char* kRealmText = "ovrix.test";
constexpr const char* kNonceText = "0123456789abcdef";

std::uint16_t Get16(const std::uint8_t* p) {
  return static_cast<std::uint16_t>((p[0] << 8) | p[1]);
}

// Writes in network byte order, so 0x0113 becomes 01 13. Both bytes must already exist in the
// vector.
void Put16(std::vector<std::uint8_t>& out, std::size_t at, std::size_t value) {
  out[at] = static_cast<std::uint8_t>(value >> 8);
  out[at + 1] = static_cast<std::uint8_t>(value);
}

// The length field holds the unpadded size, while the value is filled up to a multiple of four.
// The ten-byte realm is stored with length 10 and two zero bytes, 16 bytes in all with its header.
void AddAttribute(std::vector<std::uint8_t>& out, std::uint16_t type, std::string_view value) {
  const std::size_t at = out.size();
  out.resize(at + 4);
  Put16(out, at, type);
  Put16(out, at + 2, value.size());
  out.insert(out.end(), value.begin(), value.end());
  while (out.size() % 4 != 0)
    out.push_back(0);
}

// 401 Unauthorized with a realm and a nonce, for the request in `request`.
std::vector<std::uint8_t> Unauthorized(const std::uint8_t* request) {
  // Starting from the request's header keeps its cookie and transaction id, by which the client
  // matches the reply to its request.
  std::vector<std::uint8_t> out(request, request + kHeader);
  Put16(out, 0, kAllocateError);
  // The size 4 is needed because the text starts with zero bytes. The code is split into class 4
  // and number 1, for 401.
  const std::string code = std::string("\0\0\x04\x01", 4) + "Unauthorized";
  AddAttribute(out, kErrorCode, code);
  AddAttribute(out, kRealm, kRealmText);
  AddAttribute(out, kNonce, kNonceText);
  // Written last, when the size is known: attributes of 20, 16 and 20 bytes give 56.
  Put16(out, 2, out.size() - kHeader);
  return out;
}

// RFC 5389 15.4: HMAC-SHA1 keyed with MD5(username ":" realm ":" password)
// over the message up to the attribute, its length field counting the
// attribute itself.
bool IntegrityOk(const std::uint8_t* message, std::size_t mi_at, const std::string& username,
                 const std::string& password) {
  const std::string key_text = username + ":" + kRealmText + ":" + password;
  std::array<unsigned char, EVP_MAX_MD_SIZE> key{};
  unsigned int key_size = 0;
  EVP_Digest(key_text.data(), key_text.size(), key.data(), &key_size, EVP_md5(), nullptr);
  std::vector<std::uint8_t> covered(message, message + mi_at);
  // The 24 bytes are the attribute's header and its 20-byte digest. With the attribute at 100 the
  // length becomes 104, whatever attributes follow it in the datagram.
  Put16(covered, 2, mi_at + 24 - kHeader);
  std::array<unsigned char, EVP_MAX_MD_SIZE> mac{};
  unsigned int mac_size = 0;
  HMAC(EVP_sha1(), key.data(), static_cast<int>(key_size), covered.data(), covered.size(),
       mac.data(), &mac_size);
  return mac_size == 20 && std::equal(mac.begin(), mac.begin() + 20, message + mi_at + 4);
}

}  // namespace

// Port 0 lets the system choose a free port, which is read back after binding. The thread starts
// last, so Serve finds a bound socket.
TurnProbe::TurnProbe(std::string expected_password) : password_(std::move(expected_password)) {
  socket_ =
      g_socket_new(G_SOCKET_FAMILY_IPV4, G_SOCKET_TYPE_DATAGRAM, G_SOCKET_PROTOCOL_UDP, nullptr);
  if (socket_ == nullptr) return;  // Port() stays 0; the test fails on it
  GInetAddress* loopback = g_inet_address_new_loopback(G_SOCKET_FAMILY_IPV4);
  GSocketAddress* any_port = g_inet_socket_address_new(loopback, 0);
  const bool bound = g_socket_bind(socket_, any_port, FALSE, nullptr) != FALSE;
  g_object_unref(any_port);
  g_object_unref(loopback);
  GSocketAddress* local = bound ? g_socket_get_local_address(socket_, nullptr) : nullptr;
  if (local == nullptr) return;
  port_ = g_inet_socket_address_get_port(G_INET_SOCKET_ADDRESS(local));
  g_object_unref(local);
  thread_ = std::jthread([this](std::stop_token token) { Serve(std::move(token)); });
}

TurnProbe::~TurnProbe() {
  if (thread_.joinable()) {
    // The thread uses the socket, so it has to be joined before the socket is released.
    thread_.request_stop();
    thread_.join();
  }
  if (socket_ != nullptr) g_object_unref(socket_);
}

// Returns a copy and leaves the login in place, so it can be read again; empty if the time ran
// out.
std::optional<TurnProbe::Login> TurnProbe::Wait(std::chrono::milliseconds limit) {
  std::unique_lock lock(mu_);
  cv_.wait_for(lock, limit, [&] { return login_.has_value(); });
  return login_;
}

void TurnProbe::Serve(std::stop_token token) {
  std::array<std::uint8_t, 2048> buffer{};
  while (!token.stop_requested()) {
    // The wait is in microseconds: waking every 50 ms bounds how long the destructor waits for a
    // stop request to be noticed.
    if (g_socket_condition_timed_wait(socket_, G_IO_IN, 50000, nullptr, nullptr) == FALSE) continue;
    GSocketAddress* from = nullptr;
    const gssize got = g_socket_receive_from(
        socket_, &from, reinterpret_cast<gchar*>(buffer.data()), buffer.size(), nullptr, nullptr);
    const std::unique_ptr<GSocketAddress, void (*)(gpointer)> sender(from, g_object_unref);
    if (got < static_cast<gssize>(kHeader) || from == nullptr) continue;
    const auto size = static_cast<std::size_t>(got);
    if (Get16(buffer.data()) != kAllocate) continue;

    std::optional<std::string> username;
    std::optional<std::size_t> mi_at;
    for (std::size_t at = kHeader; at + 4 <= size;) {
      const std::uint16_t type = Get16(&buffer[at]);
      const std::uint16_t length = Get16(&buffer[at + 2]);
      // A length that points past the datagram ends the parsing; the attributes found so far still
      // count.
      if (at + 4 + length > size) break;
      if (type == kUsername)
        username = std::string(reinterpret_cast<const char*>(&buffer[at + 4]), length);
      // The length check guarantees the 20 digest bytes that IntegrityOk compares.
      if (type == kIntegrity && length == 20) mi_at = at;
      // Steps over the padding too: a length of 10 is rounded to 12, so the next attribute is 16
      // bytes on.
      at += 4 + ((length + 3U) & ~3U);
    }
    if (!username || !mi_at) {
      const auto reply = Unauthorized(buffer.data());
      (void)g_socket_send_to(socket_, from, reinterpret_cast<const gchar*>(reply.data()),
                             reply.size(), nullptr, nullptr);
      continue;
    }
    {
      std::lock_guard lock(mu_);
      // The first login is kept, and later requests don't overwrite it. It gets no reply, so a
      // client may well repeat it.
      if (!login_)
        login_ = Login{*username, IntegrityOk(buffer.data(), *mi_at, *username, password_)};
    }
    cv_.notify_all();
  }
}

}  // namespace ovrix::rtc::testing
