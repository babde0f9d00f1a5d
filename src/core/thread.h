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
#include <memory>
#include <stop_token>
#include <thread>
#include <type_traits>
#include <utility>

namespace ovrix::core {

// What every thread the program starts sets up first and undoes last, held
// for the thread's whole run: where the platform has one, a stack of the
// thread's own for signal handlers, so that a crash report can still be
// written when the thread has overflowed its stack. Made and destroyed on
// the same thread; a failure to set up leaves the thread as it was.
class ThreadFrame {
 public:
  ThreadFrame();
  ThreadFrame(const ThreadFrame&) = delete;
  ThreadFrame& operator=(const ThreadFrame&) = delete;
  ~ThreadFrame();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// Runs fn on a new detached thread. Throws std::system_error when no thread
// can be made, as std::thread does. An exception leaving fn ends the process
// (std::terminate), as with std::thread.
void Go(std::function<void()> fn);

// A thread that is joined: std::jthread running fn inside a ThreadFrame. fn
// takes the thread's std::stop_token or nothing.
template <typename F>
[[nodiscard]] std::jthread Joined(F fn) {
  if constexpr (std::is_invocable_v<F&, std::stop_token>) {
    return std::jthread([fn = std::move(fn)](std::stop_token token) mutable {
      const ThreadFrame frame;
      fn(std::move(token));
    });
  } else {
    return std::jthread([fn = std::move(fn)]() mutable {
      const ThreadFrame frame;
      fn();
    });
  }
}

}  // namespace ovrix::core

#endif  // OVRIX_CORE_THREAD_H_
