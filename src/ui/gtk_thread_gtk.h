// The process's GTK thread: the one thread that initialises GTK, runs its
// main loop and makes, changes and destroys every window of the agent.
//
// GTK is process-wide and not thread-safe, so there is exactly one such
// thread per process, started by the first Start. It runs until the process
// exits: then it leaves its main loop (the exit waits up to a second for it),
// so that no window work runs while the libraries under GTK are torn down. Every other thread reaches GTK only through Post or
// Call, which queue a task on the thread's main loop; tasks run one at a
// time, in the order posted. A task must be short: every window of the agent
// shares the thread.
#ifndef OVRIX_UI_GTK_THREAD_GTK_H_
#define OVRIX_UI_GTK_THREAD_GTK_H_

#include <functional>
#include <memory>
#include <optional>

#include "core/cancel.h"
#include "core/error.h"
#include "core/signal.h"

namespace ovrix::ui::gtk {

// GTK could not be started (no display) or its thread does not answer: the
// caller runs without that window.
inline const core::Error& ErrNoGtk = core::Sentinel("gtk: the window thread is not running");

// Starts the GTK thread on the first call and waits (at most 10 s) until GTK
// has opened the display. Later calls give the first call's outcome. Fails
// wrapping ErrNoGtk, with the reason. Any thread.
[[nodiscard]] core::Status Start();

// Queues task on the GTK thread; never runs it inline. False when the thread
// is not running (the task is dropped). Any thread.
bool Post(std::function<void()> task);

// Whether the caller is the GTK thread.
[[nodiscard]] bool OnThread();

// Runs fn on the GTK thread and waits at most limit for its result (inline
// when called on the GTK thread). Fails wrapping ErrNoGtk when the thread is
// not running, and with core::ErrTimeout when fn did not finish in time; fn
// may then still run later, so it must own (share) everything it touches.
template <typename T>
[[nodiscard]] core::Result<T> Call(std::function<T()> fn, core::Clock::duration limit) {
  if (OnThread()) return fn();
  struct Slot {
    core::Signal done;
    std::optional<T> value;
  };
  auto slot = std::make_shared<Slot>();
  if (!Post([slot, fn = std::move(fn)] {
        slot->value.emplace(fn());
        slot->done.Set();
      })) {
    return core::Fail(ErrNoGtk);
  }
  if (!slot->done.WaitFor(limit)) {
    return core::Fail(core::Errorf("gtk: the window thread is busy: {}", core::ErrTimeout));
  }
  return std::move(*slot->value);
}

}  // namespace ovrix::ui::gtk

#endif  // OVRIX_UI_GTK_THREAD_GTK_H_
