/*
 * Queues a task, first without waiting, then with one timed attempt.
 */
#include "rtc/gst_tasks.h"

#include <stop_token>

#include "core/log.h"

namespace ovrix::rtc::gst {

bool Post(TaskQueue& queue, Task task) {
  // Passes a copy, because the timed Send below still needs the task.
  if (queue.TrySend(task)) return true;
  if (queue.Closed()) return false;
  if (queue.Send(std::move(task), std::stop_token{}, core::DeadlineAfter(kPostLimit))) return true;
  if (!queue.Closed()) core::Logf("rtc: worker stuck, event dropped");
  return false;
}

}  // namespace ovrix::rtc::gst
