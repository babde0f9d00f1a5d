#include "session/key_throttle.h"

#include <gtest/gtest.h>

#include <vector>

namespace ovrix::session {
namespace {

using namespace std::chrono_literals;
using Clock = keyThrottle::Clock;

// A clock the test moves by hand, and timers the test fires by hand.
struct ManualTime {
  Clock::time_point now{};
  struct Scheduled {
    Clock::time_point due;
    std::function<void()> task;
    bool stopped = false;
  };
  std::vector<Scheduled> timers;

  keyThrottle::After After() {
    return [this](Clock::duration d, std::function<void()> task) -> std::function<void()> {
      timers.push_back({now + d, std::move(task)});
      const std::size_t i = timers.size() - 1;
      return [this, i] { timers[i].stopped = true; };
    };
  }
  // Moves the clock to t, running the timers due by then.
  void AdvanceTo(Clock::duration t) {
    now = Clock::time_point{} + t;
    for (std::size_t i = 0; i < timers.size(); ++i) {
      if (!timers[i].stopped && timers[i].due <= now && timers[i].task) {
        std::exchange(timers[i].task, nullptr)();
      }
    }
  }
};

struct Fixture {
  ManualTime time;
  std::vector<Clock::duration> sent;
  keyThrottle throttle{[this] { sent.push_back(time.now - Clock::time_point{}); },
                       [this] { return time.now; }, time.After()};

  void RequestAt(Clock::duration t) {
    time.AdvanceTo(t);
    throttle.request();
  }
};

TEST(KeyThrottleTest, OneRequestASecondWithTheRestDeferred) {
  Fixture f;
  f.RequestAt(1h);  // not at zero, so "never sent" is not mistaken for a time
  f.RequestAt(1h + 300ms);
  f.RequestAt(1h + 500ms);  // merged into the deferred one
  f.time.AdvanceTo(1h + 1s);
  f.RequestAt(1h + 1200ms);
  f.time.AdvanceTo(1h + 2s);
  EXPECT_EQ(f.sent, (std::vector<Clock::duration>{1h, 1h + 1s, 1h + 2s}));
  ASSERT_EQ(f.time.timers.size(), 2u);  // one timer per deferral, none for the merged request
}

TEST(KeyThrottleTest, ASecondMeansMoreThan999999999Nanoseconds) {
  Fixture f;
  f.RequestAt(10s);
  f.RequestAt(10s + 999'999'999ns);
  EXPECT_EQ(f.sent.size(), 1u);
  f.time.AdvanceTo(11s);  // the deferred one
  f.RequestAt(12s);       // exactly a second after it: passes at once
  EXPECT_EQ(f.sent, (std::vector<Clock::duration>{10s, 11s, 12s}));
}

TEST(KeyThrottleTest, NothingFiresAfterStop) {
  Fixture f;
  f.RequestAt(5s);
  f.RequestAt(5s + 100ms);
  f.throttle.stop();
  EXPECT_TRUE(f.time.timers.at(0).stopped);
  f.throttle.fire();  // a timer that was already on its way
  f.RequestAt(9s);
  EXPECT_EQ(f.sent, (std::vector<Clock::duration>{5s}));
}

}  // namespace
}  // namespace ovrix::session
