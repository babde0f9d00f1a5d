#include "app/stop_signals_linux.h"

#include <signal.h>

#include <utility>

#include "core/thread.h"

namespace ovrix::app {
namespace {

// What the destructor sends the thread to wake it: one of the set it takes,
// aimed at that thread alone.
constexpr int kWake = SIGHUP;

sigset_t stopSet() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
  return set;
}

}  // namespace

void BlockStopSignals() {
  const sigset_t set = stopSet();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

StopSignals::StopSignals(std::stop_source stop) : stop_(std::move(stop)) {
  // The thread inherits the block, so that a signal aimed at it (the
  // destructor's wake) waits for sigwaitinfo instead of ending the process.
  BlockStopSignals();
  thread_ = core::Joined([this] { run(); });
}

StopSignals::~StopSignals() {
  done_.store(true);
  (void)pthread_kill(thread_.native_handle(), kWake);
  thread_.join();
}

void StopSignals::run() {
  const sigset_t set = stopSet();
  // The signals stay blocked in this thread too: sigwaitinfo takes them
  // while they are pending, with nothing to wake but a signal.
  for (;;) {
    siginfo_t info{};
    if (sigwaitinfo(&set, &info) < 0) continue;  // EINTR
    if (done_.load()) return;
    stop_.request_stop();
  }
}

}  // namespace ovrix::app
