// Streaming, monitor choice and own-window reports of a live media session.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "session/media.h"
#include "session_fixture.h"
#include "stream/stream.h"

namespace ovrix::session {
namespace {

using namespace std::chrono_literals;
using namespace ovrix::session::testing;
using protocol::Control;
using ::testing::DoubleNear;
using ::testing::ElementsAre;

const capture::Monitor kPrimary{.Index = 0, .W = 1920, .H = 1080, .Primary = true};
const capture::Monitor kRight{.Index = 1, .X = 1920, .W = 1280, .H = 1024};

// Pictures within 33 ms of each other are paced out: offers one picture every
// 10 ms until the track has count samples.
bool PushUntil(FakeScreen& screen, FakeVideoTrack& track, int monitor, std::size_t count) {
  return WaitFor([&] {
    if (track.Count() >= count) return true;
    screen.Push(monitor);
    std::this_thread::sleep_for(10ms);
    return track.Count() >= count;
  });
}

auto IsMonitors(std::int64_t monitor, std::size_t count) {
  return [=](const Control& c) {
    return c.T == "monitors" && c.Monitor == monitor && c.Monitors.size() == count;
  };
}

std::size_t CountOf(FakeDataChannel& ch, const std::string& type) {
  std::size_t n = 0;
  for (const Control& c : OfferTest::Controls(ch))
    if (c.T == type) ++n;
  return n;
}

using MediaStreamTest = OfferTest;

TEST_F(MediaStreamTest, StreamsFromGoingLiveToTheEnd) {
  Live live = GoLive();
  ASSERT_TRUE(live.media);
  // The viewer learns the monitors as the control channel opens.
  ASSERT_TRUE(WaitControl(*live.control, IsMonitors(0, 1)));

  screen_->Push(0);
  screen_->Push(0);
  ASSERT_TRUE(WaitFor([&] { return live.peer->video->Count() >= 1; }));
  {
    std::lock_guard lock(live.peer->video->mu);
    EXPECT_EQ(live.peer->video->samples[0].second, 33'333'333ns);
    EXPECT_EQ(live.peer->video->samples[0].first,
              (std::vector<std::uint8_t>{0, 0, 0, 1, 0x65, 0x88}));
  }
  std::optional<Control> state =
      WaitControl(*live.control, [](const Control& c) { return c.T == "state"; });
  ASSERT_TRUE(state);
  EXPECT_EQ(state->State, "streaming");
  EXPECT_EQ(state->Text, "");

  // The viewer's pointer choice reaches the capturer's pointer drawing.
  live.media->setShowPointer(true);
  screen_->Push(0);
  EXPECT_TRUE(WaitFor([&] { return screen_->pointer_shown.load(); }));

  live.peer->on_state(rtc::PeerState::kFailed);
  ASSERT_TRUE(WaitCall("hide"));
  EXPECT_THAT(screen_->Opens(), ElementsAre(0));
}

TEST_F(MediaStreamTest, PickingAMonitorRestartsTheRunOnce) {
  screen_->SetMonitors({kPrimary, kRight});
  Live live = GoLive();
  ASSERT_TRUE(live.media);
  ASSERT_TRUE(WaitFor([&] { return screen_->Opens().size() == 1; }));

  live.media->pickMonitor(1);
  ASSERT_TRUE(WaitControl(*live.control, IsMonitors(1, 2)));
  ASSERT_TRUE(WaitFor([&] { return screen_->Opens().size() == 2; }));
  EXPECT_THAT(screen_->Opens(), ElementsAre(0, 1));
  screen_->Push(1);
  ASSERT_TRUE(WaitFor([&] { return live.peer->video->Count() == 1; }));

  // The same choice again: the viewer is told, the stream goes on.
  const std::size_t told = CountOf(*live.control, "monitors");
  live.media->pickMonitor(1);
  // An unknown monitor changes nothing; the viewer hears the choice that holds.
  live.media->pickMonitor(7);
  ASSERT_TRUE(WaitFor([&] { return CountOf(*live.control, "monitors") == told + 2; }));
  std::vector<std::int64_t> chosen;
  for (const Control& c : Controls(*live.control))
    if (c.T == "monitors") chosen.push_back(c.Monitor);
  EXPECT_EQ(chosen.back(), 1);
  EXPECT_EQ(chosen[chosen.size() - 2], 1);
  ASSERT_TRUE(PushUntil(*screen_, *live.peer->video, 1, 2));
  EXPECT_THAT(screen_->Opens(), ElementsAre(0, 1));
}

TEST_F(MediaStreamTest, LostSecondaryMonitorFallsBackToThePrimary) {
  screen_->SetMonitors({kPrimary, kRight});
  Live live = GoLive();
  ASSERT_TRUE(live.media);
  ASSERT_TRUE(WaitFor([&] { return screen_->Opens().size() == 1; }));
  live.media->pickMonitor(1);
  ASSERT_TRUE(WaitFor([&] { return screen_->Opens().size() == 2; }));

  screen_->SetMonitors({kPrimary});
  screen_->Push(1, core::Errorf("x11: {}", capture::ErrMonitorGone));
  ASSERT_TRUE(WaitControl(*live.control, IsMonitors(0, 1)));
  ASSERT_TRUE(WaitFor([&] { return screen_->Opens().size() == 3; }));
  EXPECT_THAT(screen_->Opens(), ElementsAre(0, 1, 0));
  std::optional<mediaSession::streamGeometry> g = live.media->geometry();
  ASSERT_TRUE(g);
  EXPECT_EQ(g->monitor, kPrimary);
}

TEST_F(MediaStreamTest, NoUsableEncoderIsToldToThePersonUntilVideoWorks) {
  screen_->no_encoder.store(true);
  Live live = GoLive();
  ASSERT_TRUE(live.media);
  screen_->Push(0);
  ASSERT_TRUE(WaitCall("status Couldn't start video on this PC. Still trying."));
  std::optional<Control> failed =
      WaitControl(*live.control, [](const Control& c) { return c.T == "state"; });
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->State, "encoder-failed");
  EXPECT_EQ(failed->Text, "Couldn't start video on this PC. Still trying.");

  // After the back-off the next picture finds a working encoder.
  screen_->no_encoder.store(false);
  screen_->Push(0);
  ASSERT_TRUE(WaitCall("status Video is working again."));
  std::optional<Control> back = WaitControl(
      *live.control, [](const Control& c) { return c.T == "state" && c.State == "streaming"; });
  ASSERT_TRUE(back);
  EXPECT_EQ(back->Text, "");
}

TEST_F(MediaStreamTest, QualityKeepsTheFourNewestValidChoices) {
  Live live = GoLive();
  ASSERT_TRUE(live.media);
  // Nothing is captured, so the loop reads nothing from the queue meanwhile.
  live.media->setQuality("best");
  for (const char* q : {"sharper", "smoother", "auto", "sharper", "smoother"})
    live.media->setQuality(q);
  std::vector<protocol::Quality> queued;
  while (std::optional<protocol::Quality> q = live.media->qualityCh().TryRecv())
    queued.push_back(*q);
  EXPECT_THAT(queued, ElementsAre("smoother", "auto", "sharper", "smoother"));
}

class OwnWindowsTest : public OfferTest {
 protected:
  Live GoLiveWatching() {
    Config cfg;
    cfg.ownEvery = 5ms;
    cfg.monitorsFresh = 1ns;  // every pass lists the monitors again
    cfg.OwnRects = [own = own_] {
      std::lock_guard lock(own->mu);
      return own->rects;
    };
    return GoLive(std::move(cfg));
  }
  void SetOwn(std::vector<ScreenRect> rects) {
    std::lock_guard lock(own_->mu);
    own_->rects = std::move(rects);
  }
  struct Own {
    std::mutex mu;
    std::vector<ScreenRect> rects;
  };
  std::shared_ptr<Own> own_ = std::make_shared<Own>();
};

TEST_F(OwnWindowsTest, ReportsAtOnceThenOnlyChanges) {
  Live live = GoLiveWatching();
  ASSERT_TRUE(live.media);
  // The first pass reports even no windows at all.
  std::optional<Control> first =
      WaitControl(*live.control, [](const Control& c) { return c.T == "own"; });
  ASSERT_TRUE(first);
  EXPECT_TRUE(first->Rects.empty());
  EXPECT_TRUE(WaitLog("own windows shown to the viewer: 0"));

  SetOwn({{.X = 100, .Y = 50, .W = 400, .H = 200}});
  ASSERT_TRUE(WaitLog("own windows shown to the viewer: 1"));
  const int listings = screen_->Listings();
  ASSERT_TRUE(WaitFor([&] { return screen_->Listings() >= listings + 5; }));  // five more passes
  EXPECT_EQ(CountOf(*live.control, "own"), 2u);
}

TEST_F(OwnWindowsTest, ChangedMonitorsArePushedToTheViewer) {
  Live live = GoLiveWatching();
  ASSERT_TRUE(live.media);
  ASSERT_TRUE(WaitControl(*live.control, IsMonitors(0, 1)));
  screen_->SetMonitors({kPrimary, kRight});
  EXPECT_TRUE(WaitControl(*live.control, IsMonitors(0, 2)));
}

TEST(OwnOnMonitorTest, Table) {
  struct Case {
    const char* name;
    std::vector<ScreenRect> own;
    capture::Monitor monitor;
    std::vector<protocol::Rect> want;
  };
  const Case cases[] = {
      {"status window on a full-HD monitor",
       {{.X = 100, .Y = 50, .W = 400, .H = 200}},
       kPrimary,
       {{.X = 100.0 / 1920, .Y = 50.0 / 1080, .W = 400.0 / 1920, .H = 200.0 / 1080}}},
      {"half on the monitor to the right",
       {{.X = 1800, .Y = 100, .W = 240, .H = 100}},
       kRight,
       {{.X = 0, .Y = 100.0 / 1024, .W = 120.0 / 1280, .H = 100.0 / 1024}}},
      {"wholly on another monitor", {{.X = 10, .Y = 10, .W = 50, .H = 50}}, kRight, {}},
      {"negative size taken with its corners in order",
       {{.X = 500, .Y = 300, .W = -400, .H = -200}},
       kPrimary,
       {{.X = 100.0 / 1920, .Y = 100.0 / 1080, .W = 400.0 / 1920, .H = 200.0 / 1080}}},
      {"empty monitor", {{.X = 0, .Y = 0, .W = 10, .H = 10}}, {.W = 0, .H = 1080}, {}},
      {"empty window", {{.X = 5, .Y = 5, .W = 0, .H = 10}}, kPrimary, {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ownOnMonitor(c.own, c.monitor), c.want) << c.name;
  }
  // The worked example, to the digits the viewer sees.
  const std::vector<protocol::Rect> r =
      ownOnMonitor({{.X = 100, .Y = 50, .W = 400, .H = 200}}, kPrimary);
  ASSERT_EQ(r.size(), 1u);
  EXPECT_THAT(r[0].X, DoubleNear(0.052083, 1e-6));
  EXPECT_THAT(r[0].Y, DoubleNear(0.046296, 1e-6));
  EXPECT_THAT(r[0].W, DoubleNear(0.208333, 1e-6));
  EXPECT_THAT(r[0].H, DoubleNear(0.185185, 1e-6));
}

TEST_F(MediaStreamTest, GeometrySpansEveryMonitor) {
  const capture::Monitor left{.Index = 1, .X = -1280, .Y = -200, .W = 1280, .H = 1024};
  screen_->SetMonitors({kPrimary, left});
  Live live = GoLive();
  ASSERT_TRUE(live.media);
  std::optional<mediaSession::streamGeometry> g = live.media->geometry();
  ASSERT_TRUE(g);
  EXPECT_EQ(g->monitor, kPrimary);
  EXPECT_EQ(g->bounds, (input::Rect{.Min = {-1280, -200}, .Max = {1920, 1080}}));
}

}  // namespace
}  // namespace ovrix::session
