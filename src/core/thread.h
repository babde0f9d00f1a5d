// Threads that nobody joins.
//
// Go starts a function on a thread of its own that is detached from its
// birth: the thread frees what it holds when the function returns, and no
// other thread ever detaches it. Use it for every thread that is not joined.
//
// Why not std::thread(...).detach(): MinGW-w64's winpthreads (the thread
// library under std::thread on Windows) keeps a pool of thread records.
// Detaching a thread that has ended but not yet finished exiting hands its
// record back to the pool while the exiting thread still writes to it; the
// record then serves a new thread with another thread's state, and that
// thread may start with a null argument. A thread created detached never
// takes that path: it returns its record itself, once, when it ends.
#ifndef OVRIX_CORE_THREAD_H_
#define OVRIX_CORE_THREAD_H_

#include <functional>

namespace ovrix::core {

// Runs fn on a new detached thread. Throws std::system_error when no thread
// can be made, as std::thread does. An exception leaving fn ends the process
// (std::terminate), as with std::thread.
void Go(std::function<void()> fn);

}  // namespace ovrix::core

#endif  // OVRIX_CORE_THREAD_H_
