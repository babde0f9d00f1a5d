// Interrupt and termination requests of the console (Ctrl+C, Ctrl+Break,
// the console closing, log-off, shut-down) as a cancellation.
//
// Windows delivers them to a handler of the process on a thread of its own,
// and ends the process once the handler returns from one of the three
// termination requests. So the handler cancels the program's token and, for
// those three, waits until the StopRequests is gone (the program has ended
// its session and flushed its log) or kEndLimit has passed, whichever comes
// first.
#ifndef OVRIX_APP_STOP_REQUESTS_WIN_H_
#define OVRIX_APP_STOP_REQUESTS_WIN_H_

#include <windows.h>

#include <chrono>
#include <memory>
#include <stop_token>

namespace ovrix::app {

// Under the system's own limit for a handler (5 s), so the program's end
// wins the race when it can.
inline constexpr auto kEndLimit = std::chrono::milliseconds(4500);

class StopRequests {
 public:
  // Installs the handler; from now on every request cancels stop. One at a
  // time per process.
  explicit StopRequests(std::stop_source stop);
  StopRequests(const StopRequests&) = delete;
  StopRequests& operator=(const StopRequests&) = delete;
  // Removes the handler and lets a waiting termination request return.
  ~StopRequests();

  // What the handler does with event; public for tests. TRUE when handled.
  static BOOL WINAPI Handle(DWORD event);

  // What the handler shares with the installed StopRequests; defined with it.
  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace ovrix::app

#endif  // OVRIX_APP_STOP_REQUESTS_WIN_H_
