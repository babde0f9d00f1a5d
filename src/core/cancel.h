// Cancellation and deadlines.
//
// Long operations take a std::stop_token; when it is cancelled they stop and
// return ErrCancelled. Waits that a stuck component could prolong also take a
// deadline on the steady clock and return ErrTimeout when it passes.
#ifndef OVRIX_CORE_CANCEL_H_
#define OVRIX_CORE_CANCEL_H_

#include <chrono>
#include <stop_token>

#include "core/error.h"

namespace ovrix::core {

using Clock = std::chrono::steady_clock;
using Deadline = Clock::time_point;

// The wait was cancelled through its token: the caller should stop what it is
// doing and unwind, not retry.
inline const Error& ErrCancelled = Sentinel("wait: cancelled");

// The wait's deadline passed first: the caller decides whether to retry, give
// up, or report the component as stuck.
inline const Error& ErrTimeout = Sentinel("wait: timed out");

// Deadline `limit` from now, saturating instead of overflowing for huge limits.
[[nodiscard]] Deadline DeadlineAfter(Clock::duration limit) noexcept;

// Waits until the deadline (success) or until the token is cancelled
// (ErrCancelled, at once if it already is).
[[nodiscard]] Status SleepUntil(std::stop_token token, Deadline deadline);

// Waits out `duration` (success) unless the token is cancelled first (ErrCancelled).
[[nodiscard]] Status SleepFor(std::stop_token token, Clock::duration duration);

}  // namespace ovrix::core

#endif  // OVRIX_CORE_CANCEL_H_
