#include "app/stop_signals_linux.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <stop_token>
#include <string>
#include <thread>

namespace ovrix::app {
namespace {

using namespace std::chrono_literals;

// Whether a stop request reaches the token: in the child, which blocks the
// signals as the program does, makes StopSignals, then (when asked) uses up
// every file descriptor, sends itself sig and exits with 0 when the token is
// cancelled in time, 1 when not.
[[noreturn]] void stopRequestIsHeard(int sig, bool no_descriptors) {
  BlockStopSignals();
  std::stop_source stop;
  {
    const StopSignals signals(stop);
    rlimit before{};
    getrlimit(RLIMIT_NOFILE, &before);
    if (no_descriptors) {
      rlimit none = before;
      none.rlim_cur = 0;
      setrlimit(RLIMIT_NOFILE, &none);
    }
    kill(getpid(), sig);
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (!stop.stop_requested() && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(10ms);
    setrlimit(RLIMIT_NOFILE, &before);
  }
  _exit(stop.stop_requested() ? 0 : 1);
}

TEST(StopSignalsDeathTest, EveryStopRequestCancelsTheToken) {
  GTEST_FLAG_SET(death_test_style, "fast");
  struct Case {
    int sig;
    bool no_descriptors;
  };
  for (const Case c : {Case{SIGINT, false}, Case{SIGTERM, false}, Case{SIGHUP, false},
                       Case{SIGINT, true}, Case{SIGTERM, true}, Case{SIGHUP, true}}) {
    SCOPED_TRACE(std::to_string(c.sig) + (c.no_descriptors ? " without descriptors" : ""));
    EXPECT_EXIT(stopRequestIsHeard(c.sig, c.no_descriptors), ::testing::ExitedWithCode(0), "");
  }
}

}  // namespace
}  // namespace ovrix::app
