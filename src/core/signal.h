// A one-shot event: set once, observed by any number of waiters.
//
// Any thread may set or wait. Setting is idempotent; the first Set() wins and
// reports so, which makes the signal usable as a once-only guard as well.
// A waiter may destroy the signal once Wait or WaitFor has returned true;
// IsSet is only a snapshot and gives no such guarantee.
#ifndef OVRIX_CORE_SIGNAL_H_
#define OVRIX_CORE_SIGNAL_H_

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <stop_token>

#include "core/cancel.h"
#include "core/error.h"

namespace ovrix::core {

class Signal {
 public:
  Signal() = default;
  Signal(const Signal&) = delete;
  Signal& operator=(const Signal&) = delete;

  // Sets the signal and wakes every waiter. True for the call that set it.
  bool Set();
  [[nodiscard]] bool IsSet() const noexcept { return set_.load(std::memory_order_acquire); }

  // Waits until the signal is set (success), the token is cancelled
  // (ErrCancelled) or the deadline passes (ErrTimeout). A signal that is
  // already set succeeds at once, even with a cancelled token.
  [[nodiscard]] Status Wait(std::stop_token token, Deadline deadline = Deadline::max()) const;

  // Waits at most `limit`; true if the signal was set in time.
  [[nodiscard]] bool WaitFor(Clock::duration limit) const;

 private:
  std::atomic<bool> set_{false};
  // mu_ pairs with cv_ so that a waiter cannot miss the wake-up of Set().
  mutable std::mutex mu_;
  mutable std::condition_variable_any cv_;
};

}  // namespace ovrix::core

#endif  // OVRIX_CORE_SIGNAL_H_
