/*
 * Computes the remaining delay from the times given, reading no clock.
 */
#include "capture/pace.h"

#include <algorithm>

namespace ovrix::capture {

core::Clock::duration paceWait(core::Clock::time_point last, core::Clock::time_point now,
                               core::Clock::duration interval) {
  if (last == core::Clock::time_point{}) return core::Clock::duration::zero();
  // At 33 ms, a grab 10 ms ago leaves 23; one 40 ms ago gives -7, raised to zero.
  return std::max(core::Clock::duration::zero(), last + interval - now);
}

}  // namespace ovrix::capture
