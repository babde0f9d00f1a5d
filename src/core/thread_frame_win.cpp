#include "core/thread.h"

namespace ovrix::core {

// Windows reports a thread's stack overflow through structured exceptions on
// the same thread; no signal stack to set up.
struct ThreadFrame::State {};

ThreadFrame::ThreadFrame() = default;
ThreadFrame::~ThreadFrame() = default;

}  // namespace ovrix::core
