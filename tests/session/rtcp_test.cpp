#include "session/rtcp.h"

#include <gtest/gtest.h>

#include <deque>

namespace ovrix::session {
namespace {

using Kind = rtc::RtcpPacket::Kind;

class ScriptedReader final : public rtc::RtcpReader {
 public:
  explicit ScriptedReader(std::deque<std::vector<rtc::RtcpPacket>> batches)
      : batches_(std::move(batches)) {}
  core::Result<std::vector<rtc::RtcpPacket>> Read() override {
    if (batches_.empty()) return core::Fail(core::Error::New("closed"));
    auto b = std::move(batches_.front());
    batches_.pop_front();
    return b;
  }

 private:
  std::deque<std::vector<rtc::RtcpPacket>> batches_;
};

TEST(ReadRTCPTest, LossValuesAndOneKeyframeRequestPerBatch) {
  ScriptedReader reader({
      {{Kind::kReceiverReport, {26, 0}}, {Kind::kOther, {}}},
      {{Kind::kPictureLoss, {}}, {Kind::kFullIntraRequest, {}}, {Kind::kPictureLoss, {}}},
      {{Kind::kReceiverReport, {1, 2, 3, 4, 5, 6, 7}}},  // two too many for the queue
  });
  core::Queue<double> loss(8);
  int keyframes = 0;
  std::vector<std::function<void()>> stops;
  bool deferred_stopped = false;
  readRTCP(
      reader, loss, [&] { ++keyframes; },
      [&](core::Clock::duration, std::function<void()>) -> std::function<void()> {
        return [&] { deferred_stopped = true; };
      });
  EXPECT_EQ(keyframes, 1);
  EXPECT_FALSE(deferred_stopped);  // nothing was deferred
  std::vector<double> got;
  while (auto v = loss.TryRecv())
    got.push_back(*v);
  EXPECT_EQ(got, (std::vector<double>{0.1015625, 0, 1 / 256.0, 2 / 256.0, 3 / 256.0, 4 / 256.0,
                                      5 / 256.0, 6 / 256.0}));
}

TEST(ReadRTCPTest, DeferredRequestIsStoppedWhenTheReaderEnds) {
  ScriptedReader reader({{{Kind::kPictureLoss, {}}}, {{Kind::kPictureLoss, {}}}});
  core::Queue<double> loss(8);
  int keyframes = 0;
  bool stopped = false;
  std::function<void()> deferred;
  readRTCP(
      reader, loss, [&] { ++keyframes; },
      [&](core::Clock::duration, std::function<void()> task) -> std::function<void()> {
        deferred = std::move(task);
        return [&] { stopped = true; };
      });
  EXPECT_EQ(keyframes, 1);
  EXPECT_TRUE(stopped);
  ASSERT_TRUE(deferred);
  deferred();  // a timer already on its way does nothing
  EXPECT_EQ(keyframes, 1);
}

}  // namespace
}  // namespace ovrix::session
