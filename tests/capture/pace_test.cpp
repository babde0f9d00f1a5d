/*
 * Checks that paceWait returns what is left of the interval since the last grab, and zero when it
 * has passed or nothing was grabbed yet.
 */
#include "capture/pace.h"

#include <gtest/gtest.h>

#include <chrono>

namespace ovrix::capture {
namespace {

using namespace std::chrono_literals;

TEST(PaceWaitTest, WaitsOutWhatIsLeftOfTheInterval) {
  const core::Clock::time_point now = core::Clock::now();
  struct Case {
    const char* name;
    core::Clock::time_point last;
    core::Clock::duration want;
  };
  // 10 ms after a grab, 33 - 10 = 23 ms remain.
  const Case cases[] = {
      {"no grab yet", core::Clock::time_point{}, 0ms},
      {"10 ms ago", now - 10ms, 23ms},
      {"just now", now, 33ms},
      {"50 ms ago", now - 50ms, 0ms},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(paceWait(c.last, now, kPaceInterval), c.want) << c.name;
  }
}

}  // namespace
}  // namespace ovrix::capture
