// The queue of tasks a peer connection's worker thread runs.
//
// GStreamer's threads post here instead of calling the session: property
// reads that would deadlock inside webrtcbin's own signals, and every callback
// to the session, so that the session sees one thread and events in the
// order they were emitted. Post waits at most kPostLimit for room, then drops
// the task with a log line, so a stuck worker never stalls a GStreamer thread
// for long.
#ifndef OVRIX_RTC_GST_TASKS_H_
#define OVRIX_RTC_GST_TASKS_H_

#include <chrono>
#include <functional>
#include <memory>

#include "core/queue.h"

namespace ovrix::rtc::gst {

using Task = std::function<void()>;
using TaskQueue = core::Queue<Task>;

inline constexpr std::size_t kTaskCapacity = 1024;
inline constexpr std::chrono::seconds kPostLimit{1};

// Any thread. False if the task was dropped (queue closed or full too long).
bool Post(TaskQueue& queue, Task task);

}  // namespace ovrix::rtc::gst

#endif  // OVRIX_RTC_GST_TASKS_H_
