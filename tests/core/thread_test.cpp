#include "core/thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <stop_token>
#include <thread>
#include <vector>

#include "core/signal.h"

namespace ovrix::core {
namespace {

// Many short threads in a row, each started while earlier ones are ending:
// the pattern under which a thread detached after its start could begin with
// another thread's state. Each must run exactly once with its own argument.
TEST(GoTest, EveryThreadRunsOnceWithItsOwnArgument) {
  constexpr int kThreads = 500;
  struct shared {
    std::mutex mu;
    std::vector<int> runs = std::vector<int>(kThreads, 0);
    std::atomic<int> left{kThreads};
    Signal done;
  };
  auto s = std::make_shared<shared>();
  for (int i = 0; i < kThreads; ++i) {
    Go([s, i] {
      {
        std::lock_guard lock(s->mu);
        ++s->runs[static_cast<std::size_t>(i)];
      }
      if (s->left.fetch_sub(1) == 1) s->done.Set();
    });
  }
  ASSERT_TRUE(s->done.WaitFor(std::chrono::seconds(30)));
  std::lock_guard lock(s->mu);
  for (int i = 0; i < kThreads; ++i)
    EXPECT_EQ(s->runs[static_cast<std::size_t>(i)], 1) << i;
}

// The task, and everything it captured, is gone once the thread has ended.
TEST(GoTest, TheTaskIsReleasedWhenItEnds) {
  auto held = std::make_shared<int>(7);
  std::weak_ptr<int> watch = held;
  auto ran = std::make_shared<Signal>();
  Go([held = std::move(held), ran] { ran->Set(); });
  ASSERT_TRUE(ran->WaitFor(std::chrono::seconds(10)));
  const auto until = Clock::now() + std::chrono::seconds(10);
  while (!watch.expired() && Clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_TRUE(watch.expired());
}

// Cancelling a waiter races the stop callback, which the cancelling thread
// runs to wake it, against the waiter's own return, which must wait until that
// callback has finished. A lost wake-up in that hand-over leaves the waiter,
// and whoever joins it, stuck for good. Thousands of rounds meet the race many
// times over; a stuck round cannot be joined, so the rounds run on a thread of
// their own that is left behind when they do not finish.
TEST(SignalTest, AWaiterCancelledThroughItsTokenAlwaysReturns) {
  constexpr int kRounds = 2000;
  struct progress {
    std::atomic<int> rounds{0};
    Signal finished;
  };
  auto p = std::make_shared<progress>();
  Go([p] {
    for (int i = 0; i < kRounds; ++i) {
      Signal never;
      std::jthread waiter([&never](std::stop_token token) { (void)never.Wait(token); });
      waiter.request_stop();
      waiter.join();
      p->rounds.fetch_add(1);
    }
    p->finished.Set();
  });
  ASSERT_TRUE(p->finished.WaitFor(std::chrono::seconds(60)))
      << "stuck after " << p->rounds.load() << " of " << kRounds << " rounds";
}

}  // namespace
}  // namespace ovrix::core
