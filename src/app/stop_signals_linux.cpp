#include "app/stop_signals_linux.h"

#include <signal.h>

#include <utility>

#include "core/thread.h"

namespace ovrix::app {
namespace {

constexpr long kTickNs = 100'000'000;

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

StopSignals::StopSignals(std::stop_source stop)
    : stop_(std::move(stop)), thread_(core::Joined([this] { run(); })) {}

StopSignals::~StopSignals() {
  done_.store(true);
  thread_.join();
}

void StopSignals::run() {
  const sigset_t set = stopSet();
  // The signals stay blocked in this thread too: sigtimedwait takes them
  // while they are pending. The tick bounds how long the destructor waits.
  const timespec tick{.tv_sec = 0, .tv_nsec = kTickNs};
  while (!done_.load()) {
    siginfo_t info{};
    if (sigtimedwait(&set, &info, &tick) >= 0) stop_.request_stop();
  }
}

}  // namespace ovrix::app
