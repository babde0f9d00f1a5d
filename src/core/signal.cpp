#include "core/signal.h"

namespace ovrix::core {

bool Signal::Set() {
  // Notify under the lock: a waiter may destroy the signal as soon as its
  // wait returns, and a wait cannot return before the lock is released.
  std::lock_guard lock(mu_);
  if (set_.exchange(true, std::memory_order_acq_rel)) return false;
  cv_.notify_all();
  return true;
}

Status Signal::Wait(std::stop_token token, Deadline deadline) const {
  std::unique_lock lock(mu_);
  const auto ready = [this] { return IsSet(); };
  const bool set = deadline == Deadline::max() ? cv_.wait(lock, token, ready)
                                               : cv_.wait_until(lock, token, deadline, ready);
  if (set) return {};
  return Fail(token.stop_requested() ? ErrCancelled : ErrTimeout);
}

bool Signal::WaitFor(Clock::duration limit) const {
  return Wait(std::stop_token{}, DeadlineAfter(limit)).has_value();
}

}  // namespace ovrix::core
