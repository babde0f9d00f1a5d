#include "core/timer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <vector>

#include "core/signal.h"

namespace ovrix::core {
namespace {

using namespace std::chrono_literals;

TEST(TimerTest, FiresOnceInDeadlineOrder) {
  std::mutex mu;
  std::vector<int> order;
  Signal done;
  const auto record = [&](int n) {
    std::lock_guard lock(mu);
    order.push_back(n);
    if (order.size() == 3) done.Set();
  };
  Timer late = AfterFunc(150ms, [&] { record(3); });
  Timer soon = AfterFunc(1ms, [&] { record(1); });
  Timer middle = AfterFunc(60ms, [&] { record(2); });
  ASSERT_TRUE(done.WaitFor(30s));
  std::lock_guard lock(mu);
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
  // Stopping a timer that already fired is harmless.
  EXPECT_FALSE(soon.Stop());
  EXPECT_FALSE(late.Stop());
  (void)middle;
}

TEST(TimerTest, StopKeepsTaskFromRunning) {
  Signal ran;
  Timer t = AfterFunc(50ms, [&] { ran.Set(); });
  EXPECT_TRUE(t.Stop());
  EXPECT_FALSE(t.Stop());
  // A later timer fires after the stopped one was due, so the stopped one had
  // its chance and did not take it.
  Signal later;
  Timer probe = AfterFunc(120ms, [&] { later.Set(); });
  ASSERT_TRUE(later.WaitFor(30s));
  EXPECT_FALSE(ran.IsSet());
  EXPECT_FALSE(Timer{}.Stop());
  (void)probe;
}

TEST(TimerTest, TaskMayScheduleAndStopTimers) {
  Signal second;
  Timer inner;
  Timer outer = AfterFunc(0ms, [&] {
    Timer doomed = AfterFunc(1h, [] {});
    EXPECT_TRUE(doomed.Stop());
    inner = AfterFunc(1ms, [&] { second.Set(); });
  });
  EXPECT_TRUE(second.WaitFor(30s));
  (void)outer;
}

}  // namespace
}  // namespace ovrix::core
