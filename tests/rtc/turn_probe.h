// A TURN server that only listens: on 127.0.0.1 over UDP it answers the first
// Allocate request with 401 and a realm and nonce (RFC 5766 long-term
// credentials), and keeps the USERNAME of the retried request and whether its
// MESSAGE-INTEGRITY was made with the password the test expects. That is
// what a TURN server learns of the login the ICE agent parsed from its URI.
//
// Threads: one thread serves the socket until the probe is destroyed; the
// test reads through Wait.
#ifndef OVRIX_TESTS_RTC_TURN_PROBE_H_
#define OVRIX_TESTS_RTC_TURN_PROBE_H_

#include <gio/gio.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace ovrix::rtc::testing {

class TurnProbe {
 public:
  struct Login {
    std::string username;
    bool integrity_ok = false;  // MESSAGE-INTEGRITY made with the expected password
  };

  explicit TurnProbe(std::string expected_password);
  ~TurnProbe();
  TurnProbe(const TurnProbe&) = delete;
  TurnProbe& operator=(const TurnProbe&) = delete;

  [[nodiscard]] std::uint16_t Port() const { return port_; }
  // The first authenticated Allocate request, once one came.
  std::optional<Login> Wait(std::chrono::milliseconds limit);

 private:
  void Serve(std::stop_token token);

  const std::string password_;
  GSocket* socket_ = nullptr;  // owned
  std::uint16_t port_ = 0;
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<Login> login_;
  std::jthread thread_;  // last: stops first
};

}  // namespace ovrix::rtc::testing

#endif  // OVRIX_TESTS_RTC_TURN_PROBE_H_
