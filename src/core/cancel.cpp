#include "core/cancel.h"

#include <condition_variable>
#include <mutex>

namespace ovrix::core {

Deadline DeadlineAfter(Clock::duration limit) noexcept {
  const Deadline now = Clock::now();
  if (limit <= Clock::duration::zero()) return now;
  if (limit >= Deadline::max() - now) return Deadline::max();
  return now + limit;
}

Status SleepUntil(std::stop_token token, Deadline deadline) {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  // The predicate never turns true: the wait ends only by the deadline or by
  // cancellation, and the return value says which.
  while (!token.stop_requested() && Clock::now() < deadline) {
    if (deadline == Deadline::max()) {
      cv.wait(lock, token, [] { return false; });
    } else {
      cv.wait_until(lock, token, deadline, [] { return false; });
    }
  }
  if (token.stop_requested()) return Fail(ErrCancelled);
  return {};
}

Status SleepFor(std::stop_token token, Clock::duration duration) {
  return SleepUntil(std::move(token), DeadlineAfter(duration));
}

}  // namespace ovrix::core
