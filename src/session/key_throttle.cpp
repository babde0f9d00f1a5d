/*
 * Spaces out calls to send with the time of the last one and a pending flag, both kept under one
 * mutex in a State that timer tasks share. A request either sends on the caller's thread or arms
 * the timer, whose fire() then sends. stop() shuts both paths for good.
 */
#include "session/key_throttle.h"

#include <memory>
#include <utility>

#include "core/timer.h"

namespace ovrix::session {

keyThrottle::keyThrottle(std::function<void()> send, std::function<Clock::time_point()> now,
                         After after)
    : state_(std::make_shared<State>()),
      after_(after ? std::move(after)
                   : [](Clock::duration d, std::function<void()> task) -> std::function<void()> {
        auto timer = std::make_shared<core::Timer>(core::AfterFunc(d, std::move(task)));
        return [timer] { timer->Stop(); };
      }) {
  state_->send = std::move(send);
  state_->now = now ? std::move(now) : [] { return Clock::now(); };
}

keyThrottle::~keyThrottle() {
  stop();
}

void keyThrottle::request() {
  State& s = *state_;
  std::unique_lock lock(s.mu);
  if (s.stopped || s.pending) return;
  const Clock::time_point now = s.now();
  // "At least a second" is "more than 999,999,999 ns", whatever the clock's tick.
  if (!s.last || now - *s.last > std::chrono::nanoseconds(999'999'999)) {
    s.last = now;
    lock.unlock();
    s.send();
    return;
  }
  s.pending = true;
  // With the last send at 10.0 s and a request at 10.3 s the delay is 0.7 s. The lock is held
  // here, so after_ must not run the task inline: fire() takes the same lock.
  s.stop_wait = after_(*s.last + kInterval - now, [state = state_] { state->fire(); });
}

void keyThrottle::State::fire() {
  std::unique_lock lock(mu);
  if (stopped || !pending) return;
  pending = false;
  stop_wait = nullptr;
  last = now();
  lock.unlock();
  send();
}

void keyThrottle::stop() {
  std::function<void()> cancel;
  {
    std::lock_guard lock(state_->mu);
    state_->stopped = true;
    state_->pending = false;
    cancel = std::exchange(state_->stop_wait, nullptr);
  }
  if (cancel) cancel();
}

}  // namespace ovrix::session
