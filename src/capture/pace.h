// Pacing of capturers that grab on the caller's thread: at most one grab per
// interval.
#ifndef OVRIX_CAPTURE_PACE_H_
#define OVRIX_CAPTURE_PACE_H_

#include <chrono>

#include "core/cancel.h"

namespace ovrix::capture {

// The shortest time between two grabs of a paced capturer (about 30 a second).
inline constexpr core::Clock::duration kPaceInterval = std::chrono::milliseconds(33);

// How long to wait before the next grab: zero when there was no grab yet (last
// is the zero time point), otherwise what is left of interval since last,
// never less than zero.
[[nodiscard]] core::Clock::duration paceWait(core::Clock::time_point last,
                                             core::Clock::time_point now,
                                             core::Clock::duration interval);

}  // namespace ovrix::capture

#endif  // OVRIX_CAPTURE_PACE_H_
