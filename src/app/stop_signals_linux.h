// Interrupt and termination requests (SIGINT, SIGTERM, SIGHUP) as a
// cancellation: each one cancels the program's token.
//
// The signals are blocked in every thread (BlockStopSignals, before any
// thread starts, so that all of them inherit the block) and taken by one
// thread of StopSignals with sigtimedwait, so that no handler ever runs at an
// arbitrary point of another thread. Taking them needs no file descriptor
// or other resource that could run out: once StopSignals is made, a stop
// request is always heard.
#ifndef OVRIX_APP_STOP_SIGNALS_LINUX_H_
#define OVRIX_APP_STOP_SIGNALS_LINUX_H_

#include <atomic>
#include <stop_token>
#include <thread>

namespace ovrix::app {

// Blocks the three signals in the calling thread. Call first in main.
void BlockStopSignals();

class StopSignals {
 public:
  // Blocks the signals in the calling thread (as BlockStopSignals) and starts
  // the thread that cancels stop on every signal.
  explicit StopSignals(std::stop_source stop);
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;
  // Stops the thread and waits for it.
  ~StopSignals();

 private:
  void run();

  std::stop_source stop_;
  std::atomic<bool> done_{false};  // set by the destructor before it wakes the thread
  std::jthread thread_;
};

}  // namespace ovrix::app

#endif  // OVRIX_APP_STOP_SIGNALS_LINUX_H_
