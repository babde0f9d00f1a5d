// A tiny HTTP CONNECT proxy on 127.0.0.1 for tests of clients that reach
// their server through a proxy.
//
// For each CONNECT it connects to the requested host:port (resolving
// "localhost", to 127.0.0.1, and IP addresses only; any other name is answered
// 502, so tests never touch the network), replies
// "HTTP/1.1 200 Connection established" and relays bytes both ways until
// either side closes. Other methods are answered 405; malformed requests 400.
// Refusals are answered with "Connection: close" and then closed.
#ifndef OVRIX_TESTS_SESSION_TESTING_PROXY_H_
#define OVRIX_TESTS_SESSION_TESTING_PROXY_H_

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace ovrix::testing {

class TestConnectProxy {
 public:
  // If required_auth is not empty, a CONNECT without
  // "Proxy-Authorization: <required_auth>" (e.g. "Basic dXNlcjpwYXNz") is
  // answered 407 and closed. Throws if no port can be bound.
  explicit TestConnectProxy(std::string required_auth = {});
  // Stops accepting, closes every connection and joins the I/O thread.
  ~TestConnectProxy();
  TestConnectProxy(const TestConnectProxy&) = delete;
  TestConnectProxy& operator=(const TestConnectProxy&) = delete;

  std::uint16_t Port() const;
  // Each request line seen, e.g. "CONNECT localhost:12345 HTTP/1.1", and the
  // Proxy-Authorization value of each (empty if none), in arrival order; the
  // two lists are always the same length.
  std::vector<std::string> Requests() const;
  std::vector<std::string> Authorizations() const;
  // Tunnels established so far (200 sent).
  int Tunnels() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace ovrix::testing

#endif  // OVRIX_TESTS_SESSION_TESTING_PROXY_H_
