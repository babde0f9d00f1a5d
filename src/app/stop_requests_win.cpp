#include "app/stop_requests_win.h"

#include <mutex>
#include <utility>

#include "core/signal.h"

namespace ovrix::app {

struct StopRequests::State {
  std::stop_source stop;
  core::Signal gone;  // set when the StopRequests is destroyed
};

namespace {

// The handler's view of the StopRequests that is installed: the console
// control handler is a plain function of the process, so this is the one
// place where it can find it.
struct Installed {
  std::mutex mu;  // guards state
  std::shared_ptr<StopRequests::State> state;
};

Installed& installed() {
  static Installed one;
  return one;
}

}  // namespace

StopRequests::StopRequests(std::stop_source stop) : state_(std::make_shared<State>()) {
  state_->stop = std::move(stop);
  {
    std::lock_guard lock(installed().mu);
    installed().state = state_;
  }
  SetConsoleCtrlHandler(&StopRequests::Handle, TRUE);
}

StopRequests::~StopRequests() {
  SetConsoleCtrlHandler(&StopRequests::Handle, FALSE);
  {
    std::lock_guard lock(installed().mu);
    if (installed().state == state_) installed().state.reset();
  }
  state_->gone.Set();
}

BOOL WINAPI StopRequests::Handle(DWORD event) {
  std::shared_ptr<State> state;
  {
    std::lock_guard lock(installed().mu);
    state = installed().state;
  }
  if (!state) return FALSE;
  switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
      state->stop.request_stop();
      return TRUE;
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      state->stop.request_stop();
      (void)state->gone.WaitFor(kEndLimit);
      return TRUE;
    default:
      return FALSE;
  }
}

}  // namespace ovrix::app
