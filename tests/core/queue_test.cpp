#include "core/queue.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <stop_token>
#include <thread>

#include "core/cancel.h"
#include "core/signal.h"

namespace ovrix::core {
namespace {

using namespace std::chrono_literals;

// Long enough never to end a test by itself: a wait that should be woken by
// another thread and is not makes the test hang and CTest fail it.
constexpr auto kForever = 1h;

TEST(QueueTest, TrySendRefusesWhenFullAndKeepsOrder) {
  Queue<int> q(2);
  EXPECT_TRUE(q.TrySend(1));
  EXPECT_TRUE(q.TrySend(2));
  EXPECT_FALSE(q.TrySend(3));
  EXPECT_EQ(q.TryRecv(), 1);
  EXPECT_TRUE(q.TrySend(4));
  EXPECT_EQ(q.TryRecv(), 2);
  EXPECT_EQ(q.TryRecv(), 4);
  EXPECT_EQ(q.TryRecv(), std::nullopt);
}

TEST(QueueTest, SendWaitsForRoomMadeByAnotherThread) {
  Queue<std::unique_ptr<int>> q(1);
  ASSERT_TRUE(q.TrySend(std::make_unique<int>(1)));
  std::jthread sender([&] { EXPECT_TRUE(q.Send(std::make_unique<int>(2), {}).has_value()); });
  // The receiver sees both values, in order, whenever the sender gets its turn.
  const Result<std::unique_ptr<int>> first = q.Recv({}, DeadlineAfter(kForever));
  const Result<std::unique_ptr<int>> second = q.Recv({}, DeadlineAfter(kForever));
  ASSERT_TRUE(first.has_value() && second.has_value());
  EXPECT_EQ(**first, 1);
  EXPECT_EQ(**second, 2);
}

TEST(QueueTest, CloseWakesWaitersAndDrainsWhatIsLeft) {
  Queue<int> q(1);
  ASSERT_TRUE(q.TrySend(7));
  Status blocked_send;
  std::jthread sender([&] { blocked_send = q.Send(8, {}); });
  // Give the sender a moment to block; the outcome is the same if it has not yet.
  std::this_thread::sleep_for(20ms);
  q.Close();
  sender.join();
  ASSERT_FALSE(blocked_send.has_value());
  EXPECT_TRUE(Is(blocked_send.error(), ErrQueueClosed));

  EXPECT_FALSE(q.TrySend(9));
  const Result<int> left = q.Recv({});
  ASSERT_TRUE(left.has_value());
  EXPECT_EQ(*left, 7);
  const Result<int> after = q.Recv({});
  ASSERT_FALSE(after.has_value());
  EXPECT_TRUE(Is(after.error(), ErrQueueClosed));
}

TEST(QueueTest, CancellationEndsBlockedSendAndRecv) {
  Queue<int> full(1);
  ASSERT_TRUE(full.TrySend(1));
  Queue<int> empty(1);
  std::stop_source stop;
  Status send_result;
  Result<int> recv_result = 0;
  {
    std::jthread sender([&] { send_result = full.Send(2, stop.get_token()); });
    std::jthread receiver([&] { recv_result = empty.Recv(stop.get_token()); });
    std::this_thread::sleep_for(20ms);
    stop.request_stop();
  }
  ASSERT_FALSE(send_result.has_value());
  EXPECT_TRUE(Is(send_result.error(), ErrCancelled));
  ASSERT_FALSE(recv_result.has_value());
  EXPECT_TRUE(Is(recv_result.error(), ErrCancelled));
  EXPECT_EQ(full.Size(), 1u);  // the cancelled value was not added
}

TEST(QueueTest, RecvDeadlinePasses) {
  Queue<int> q(1);
  const Result<int> r = q.Recv({}, DeadlineAfter(10ms));
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(Is(r.error(), ErrTimeout));
}

TEST(SignalTest, SetOnceWakesEveryWaiter) {
  Signal signal;
  Status a, b;
  {
    std::jthread w1([&] { a = signal.Wait({}, DeadlineAfter(kForever)); });
    std::jthread w2([&] { b = signal.Wait({}); });
    EXPECT_TRUE(signal.Set());
    EXPECT_FALSE(signal.Set());
  }
  EXPECT_TRUE(a.has_value());
  EXPECT_TRUE(b.has_value());
  EXPECT_TRUE(signal.IsSet());
  EXPECT_TRUE(signal.WaitFor(0ms));
}

TEST(SignalTest, WaitEndsByTokenOrDeadline) {
  Signal signal;
  EXPECT_FALSE(signal.WaitFor(5ms));

  std::stop_source stop;
  Status waited;
  {
    std::jthread waiter([&] { waited = signal.Wait(stop.get_token()); });
    stop.request_stop();
  }
  ASSERT_FALSE(waited.has_value());
  EXPECT_TRUE(Is(waited.error(), ErrCancelled));

  // Once set, the signal wins over an already cancelled token.
  signal.Set();
  EXPECT_TRUE(signal.Wait(stop.get_token()).has_value());
}

TEST(SleepTest, EndsAtDeadlineOrOnCancellation) {
  EXPECT_TRUE(SleepFor({}, 1ms).has_value());

  std::stop_source stop;
  Status slept;
  {
    std::jthread sleeper([&] { slept = SleepFor(stop.get_token(), kForever); });
    std::this_thread::sleep_for(10ms);
    stop.request_stop();
  }
  ASSERT_FALSE(slept.has_value());
  EXPECT_TRUE(Is(slept.error(), ErrCancelled));

  // Already cancelled: returns at once, even with no time to wait.
  const Status again = SleepFor(stop.get_token(), kForever);
  ASSERT_FALSE(again.has_value());
  EXPECT_TRUE(Is(again.error(), ErrCancelled));
}

}  // namespace
}  // namespace ovrix::core
