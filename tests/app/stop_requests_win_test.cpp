// The console's stop requests: each cancels the program's token; the three
// that end the process hold it until the program has let go of its
// StopRequests.
#include "app/stop_requests_win.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <chrono>
#include <future>
#include <initializer_list>
#include <optional>
#include <stop_token>
#include <thread>

namespace ovrix::app {
namespace {

using namespace std::chrono_literals;

TEST(StopRequestsTest, NothingInstalledLeavesEveryRequestToWindows) {
  EXPECT_EQ(StopRequests::Handle(CTRL_C_EVENT), FALSE);
  EXPECT_EQ(StopRequests::Handle(CTRL_CLOSE_EVENT), FALSE);
}

TEST(StopRequestsTest, InterruptsCancelAndReturnAtOnce) {
  for (const DWORD event : std::initializer_list<DWORD>{CTRL_C_EVENT, CTRL_BREAK_EVENT}) {
    std::stop_source stop;
    StopRequests requests(stop);
    EXPECT_EQ(StopRequests::Handle(event), TRUE) << event;
    EXPECT_TRUE(stop.stop_requested()) << event;
  }
}

// Windows ends the process as soon as the handler returns from one of these,
// so the handler returns only once the program is done with its end.
TEST(StopRequestsTest, EndingRequestsWaitUntilTheProgramLetsGo) {
  for (const DWORD event :
       std::initializer_list<DWORD>{CTRL_CLOSE_EVENT, CTRL_LOGOFF_EVENT, CTRL_SHUTDOWN_EVENT}) {
    std::stop_source stop;
    std::optional<StopRequests> requests(std::in_place, stop);
    std::future<BOOL> handled =
        std::async(std::launch::async, [event] { return StopRequests::Handle(event); });
    // The program sees the cancellation while the handler still holds on.
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (!stop.stop_requested() && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(1ms);
    }
    ASSERT_TRUE(stop.stop_requested()) << event;
    EXPECT_EQ(handled.wait_for(0s), std::future_status::timeout) << event;
    requests.reset();
    ASSERT_EQ(handled.wait_for(kEndLimit), std::future_status::ready) << event;
    EXPECT_EQ(handled.get(), TRUE) << event;
  }
}

}  // namespace
}  // namespace ovrix::app
