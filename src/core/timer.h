// The process-wide timer service.
//
// AfterFunc(d, task) runs task once, about d from now, on the service's own
// timer thread. Tasks run one at a time, so they must be short: the usual task
// hands work to another thread (posts to an event loop) and returns.
//
// The returned Timer is a handle, not an owner: dropping it leaves the task
// scheduled. Stop() cancels a task that has not started; stopping one that has
// already run, or is running, is harmless and returns false.
#ifndef OVRIX_CORE_TIMER_H_
#define OVRIX_CORE_TIMER_H_

#include <cstdint>
#include <functional>

#include "core/cancel.h"

namespace ovrix::core {

class Timer {
 public:
  Timer() = default;  // a handle to nothing; Stop() returns false

  // True if this call kept the task from running.
  bool Stop();

 private:
  friend Timer AfterFunc(Clock::duration delay, std::function<void()> task);
  explicit Timer(std::uint64_t id) : id_(id) {}

  std::uint64_t id_ = 0;  // 0: no task
};

// Schedules task to run once after delay (at once for a delay of zero or less).
[[nodiscard("keep the handle to be able to Stop the timer")]] Timer AfterFunc(
    Clock::duration delay, std::function<void()> task);

}  // namespace ovrix::core

#endif  // OVRIX_CORE_TIMER_H_
