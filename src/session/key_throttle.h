// At most one keyframe request a second.
//
// The viewer asks for a keyframe with every picture-loss report; the encoder
// must not answer each of them. request() passes the first request at once and
// then at most one a second: a request inside the second after the last one is
// deferred to the end of that second, and requests that come while one is
// deferred are merged into it.
//
// Threads: request and stop from any thread (the RTCP reader); fire runs on a
// timer thread. send is called without the lock held.
#ifndef OVRIX_SESSION_KEY_THROTTLE_H_
#define OVRIX_SESSION_KEY_THROTTLE_H_

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "core/cancel.h"

namespace ovrix::session {

class keyThrottle {
 public:
  using Clock = core::Clock;
  // Starts a one-shot timer running task after the delay; returns its stop.
  using After = std::function<std::function<void()>(Clock::duration, std::function<void()>)>;

  // now and after default to the steady clock and the process timer service.
  explicit keyThrottle(std::function<void()> send, std::function<Clock::time_point()> now = {},
                       After after = {});
  ~keyThrottle();
  keyThrottle(const keyThrottle&) = delete;
  keyThrottle& operator=(const keyThrottle&) = delete;

  void request();
  void fire() { state_->fire(); }
  // Nothing is sent after stop, not even a deferred request. The destructor
  // stops too; a deferred fire that is already running still completes.
  void stop();

  static constexpr Clock::duration kInterval = std::chrono::seconds(1);

 private:
  // Shared with the timer task, so that a fire racing the destructor finds
  // the state alive.
  struct State {
    std::function<void()> send;
    std::function<Clock::time_point()> now;

    std::mutex mu;                          // guards the fields below
    std::optional<Clock::time_point> last;  // empty: never sent
    bool pending = false;
    std::function<void()> stop_wait;
    bool stopped = false;

    void fire();
  };

  const std::shared_ptr<State> state_;
  const After after_;
};

}  // namespace ovrix::session

#endif  // OVRIX_SESSION_KEY_THROTTLE_H_
