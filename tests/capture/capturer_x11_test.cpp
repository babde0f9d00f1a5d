#include "capture/capturer_x11.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <ostream>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "capture/capture.h"
#include "capture/x11_fixture.h"
#include "core/cancel.h"

namespace ovrix::capture::testing {
namespace {

using namespace std::chrono_literals;

// Colours are written 0xRRGGBB, the form in which PixelAt's results are compared with them.
constexpr std::uint32_t kBackground = 0x202020;
constexpr std::uint32_t kRed = 0xff0000;
constexpr std::uint32_t kGreen = 0x00ff00;
constexpr std::uint32_t kBlue = 0x0000ff;

// A server set-up and the way the capturer reads it: every behaviour below
// must hold for each, since they take different paths through the capturer.
struct Setup {
  // Becomes the suffix of the test's name, so it must be unique and hold only characters that
  // GoogleTest allows there.
  std::string Name;
  std::vector<std::string> Extra;  // Xvfb arguments
  // Must suit Extra: shared memory cannot be used on a server started without MIT-SHM.
  GrabMethod Method;
};

// GoogleTest finds this by its name and the argument's namespace, and then shows the set-up's name
// for the parameter in its output.
void PrintTo(const Setup& setup, std::ostream* out) {
  *out << setup.Name;
}

// Both grab methods, each with and without the DAMAGE extension; "-extension" followed by a name
// turns that extension off in Xvfb.
const Setup kSetups[] = {
    {"ShmDamage", {}, GrabMethod::kShm},
    {"ShmCompare", {"-extension", "DAMAGE"}, GrabMethod::kShm},
    {"GetImageCompare", {"-extension", "DAMAGE", "-extension", "MIT-SHM"}, GrabMethod::kGetImage},
    {"GetImageDamage", {"-extension", "MIT-SHM"}, GrabMethod::kGetImage},
};

class CapturerX11Test : public X11Test, public ::testing::WithParamInterface<Setup> {
 protected:
  void SetUp() override { StartServer({.Extra = GetParam().Extra}); }

  std::unique_ptr<Capturer> OpenMonitor(int index) {
    auto capturer = openX11(index, GetParam().Method, {.DisplayName = DisplayName()});
    // The streamed part is evaluated only when the check fails, so error() is not asked of a
    // capturer that opened.
    EXPECT_TRUE(capturer) << capturer.error().Message();
    // Null after a failure, so the tests assert on the pointer before they use it.
    return capturer ? std::move(*capturer) : nullptr;
  }

  // The next picture; a failure fails the test.
  Frame Grab(Capturer& capturer) {
    auto frame = capturer.Next(std::stop_token{});
    EXPECT_TRUE(frame) << frame.error().Message();
    return frame ? *frame : Frame{};
  }
};

// Pixels of the box of side 2 * radius around (x, y) that are not `colour`.
int CountOther(const Frame& frame, int x, int y, int radius, std::uint32_t colour) {
  // The far edges are left out: radius 20 around (200, 200) covers 180 to 219 both ways. The box
  // must lie wholly inside the frame.
  int count = 0;
  for (int row = y - radius; row < y + radius; ++row) {
    for (int column = x - radius; column < x + radius; ++column) {
      if (PixelAt(frame, column, row) != colour) ++count;
    }
  }
  return count;
}

TEST_P(CapturerX11Test, FindsWhatAnotherClientDrawsAndReportsChanges) {
  Paint().Fill(0, 0, 1280, 800, kBackground);
  Paint().Fill(100, 50, 20, 10, kRed);
  auto capturer = OpenMonitor(0);
  ASSERT_NE(capturer, nullptr);

  Frame first = Grab(*capturer);
  ASSERT_EQ(first.W, 1280);
  ASSERT_EQ(first.H, 800);
  // Four bytes a pixel and no padding between rows: 1280 pixels make 5120 bytes.
  ASSERT_EQ(first.Stride, 4 * 1280);
  ASSERT_EQ(first.BGRA.size(), std::size_t{4 * 1280 * 800});
  EXPECT_TRUE(first.Changed);
  // The rectangle's corners land exactly where they were drawn.
  EXPECT_EQ(PixelAt(first, 100, 50), kRed);
  // The rectangle is 20 by 10 from (100, 50), so (119, 59) is its last pixel; column 120 and row
  // 60 are already outside.
  EXPECT_EQ(PixelAt(first, 119, 59), kRed);
  EXPECT_EQ(PixelAt(first, 99, 50), kBackground);
  EXPECT_EQ(PixelAt(first, 120, 59), kBackground);
  EXPECT_EQ(PixelAt(first, 100, 60), kBackground);
  EXPECT_EQ(PixelAt(first, 1279, 799), kBackground);

  Frame same = Grab(*capturer);
  // Nothing was drawn in between, yet the frame must still hold the full picture.
  EXPECT_FALSE(same.Changed);
  EXPECT_EQ(PixelAt(same, 110, 55), kRed);

  Paint().Fill(600, 400, 5, 5, kGreen);
  Frame drawn = Grab(*capturer);
  EXPECT_TRUE(drawn.Changed);
  EXPECT_EQ(PixelAt(drawn, 602, 402), kGreen);
  // The earlier rectangle must survive when only another part of the screen has changed.
  EXPECT_EQ(PixelAt(drawn, 110, 55), kRed);

  // A window of another client, not a drawing on the root window.
  Paint().ShowWindow(900, 600, 40, 30, kBlue);
  Frame window = Grab(*capturer);
  EXPECT_TRUE(window.Changed);
  EXPECT_EQ(PixelAt(window, 910, 610), kBlue);

  EXPECT_FALSE(Grab(*capturer).Changed);
}

TEST_P(CapturerX11Test, WatchesOnlyItsOwnMonitor) {
  Paint().SetMonitor("LEFT", 0, 0, 640, 800, false, false);
  Paint().SetMonitor("RIGHT", 640, 0, 640, 800, true, true);
  Paint().Fill(0, 0, 1280, 800, kBackground);
  auto capturer = OpenMonitor(1);  // LEFT: the primary comes first
  ASSERT_NE(capturer, nullptr);
  Frame first = Grab(*capturer);
  ASSERT_EQ(first.W, 640);

  Paint().Fill(700, 100, 10, 10, kRed);  // on RIGHT only
  EXPECT_FALSE(Grab(*capturer).Changed);

  // Covers columns 630 to 649. LEFT ends at 639, so half of the rectangle lies on the watched
  // monitor and must count as a change.
  Paint().Fill(630, 100, 20, 10, kGreen);  // across the border
  Frame border = Grab(*capturer);
  EXPECT_TRUE(border.Changed);
  EXPECT_EQ(PixelAt(border, 639, 105), kGreen);
}

TEST_P(CapturerX11Test, DrawsThePointerOnlyWhileAsked) {
  Paint().Fill(0, 0, 1280, 800, kBackground);
  Paint().UseCrosshairPointer();
  Paint().MovePointer(200, 200);
  auto capturer = OpenMonitor(0);
  ASSERT_NE(capturer, nullptr);
  std::atomic<bool> show{false};
  // The reference cast throws if the capturer has no pointer switch. The callback reads show anew
  // each time, so setting the flag is enough from here on.
  dynamic_cast<PointerSwitch&>(*capturer).ShowPointerWhen([&show] { return show.load(); });

  Frame off = Grab(*capturer);
  EXPECT_EQ(CountOther(off, 200, 200, 20, kBackground), 0) << "the server's own pointer leaked in";

  Paint().MovePointer(210, 210);
  EXPECT_FALSE(Grab(*capturer).Changed) << "a pointer not drawn cannot change the picture";

  show = true;
  Frame on = Grab(*capturer);
  // Nothing was drawn; the pointer's appearing is itself a change of the picture.
  EXPECT_TRUE(on.Changed);
  EXPECT_GT(CountOther(on, 210, 210, 20, kBackground), 0);
  EXPECT_FALSE(Grab(*capturer).Changed);

  Paint().MovePointer(400, 300);
  Frame moved = Grab(*capturer);
  EXPECT_TRUE(moved.Changed);
  // The boxes around the old and the new place do not overlap, so background here means that the
  // pixels under the old pointer were restored.
  EXPECT_EQ(CountOther(moved, 210, 210, 20, kBackground), 0) << "the old pointer was left behind";
  EXPECT_GT(CountOther(moved, 400, 300, 20, kBackground), 0);

  // Drawing elsewhere brings a new picture, with the pointer still in it.
  Paint().Fill(1000, 700, 10, 10, kRed);
  Frame drawn = Grab(*capturer);
  EXPECT_TRUE(drawn.Changed);
  EXPECT_GT(CountOther(drawn, 400, 300, 20, kBackground), 0);

  show = false;
  Frame hidden = Grab(*capturer);
  // Taking the pointer out is a change too, and must bring back what lay beneath it.
  EXPECT_TRUE(hidden.Changed);
  EXPECT_EQ(CountOther(hidden, 400, 300, 20, kBackground), 0);
}

TEST_P(CapturerX11Test, FollowsAMonitorThatMovesOrChangesSize) {
  Paint().Fill(0, 0, 1280, 800, kRed);
  // Blue fills exactly the area the monitor moves to below, so the colour tells which part of the
  // screen was read.
  Paint().Fill(500, 0, 400, 300, kBlue);
  Paint().SetMonitor("M", 0, 0, 400, 300, true, true);
  auto capturer = OpenMonitor(0);
  ASSERT_NE(capturer, nullptr);
  Frame first = Grab(*capturer);
  ASSERT_EQ(first.W, 400);
  ASSERT_EQ(first.H, 300);
  EXPECT_EQ(PixelAt(first, 10, 10), kRed);

  Paint().SetMonitor("M", 500, 0, 400, 300, true, true);
  Frame moved = Grab(*capturer);
  EXPECT_TRUE(moved.Changed);
  // Frame coordinates start at the monitor's corner: (10, 10) is (510, 10) on the screen, and
  // (399, 299) is (899, 299), the last blue pixel.
  EXPECT_EQ(PixelAt(moved, 10, 10), kBlue);
  EXPECT_EQ(PixelAt(moved, 399, 299), kBlue);

  Paint().SetMonitor("M", 500, 0, 320, 200, true, true);
  // Next is called directly because an error is expected here, and Grab would fail the test on
  // one.
  auto resized = capturer->Next(std::stop_token{});
  ASSERT_FALSE(resized);
  EXPECT_EQ(resized.error().Message(), "capture: monitor size changed");
  EXPECT_TRUE(core::Is(resized.error(), ErrMonitorSizeChanged));

  // The same capturer goes on at the new size; it need not be opened again.
  Frame smaller = Grab(*capturer);
  EXPECT_EQ(smaller.W, 320);
  EXPECT_EQ(smaller.H, 200);
  EXPECT_EQ(smaller.Stride, 4 * 320);
  EXPECT_EQ(smaller.BGRA.size(), std::size_t{4 * 320 * 200});
  EXPECT_TRUE(smaller.Changed);
  EXPECT_EQ(PixelAt(smaller, 319, 199), kBlue);
  EXPECT_FALSE(Grab(*capturer).Changed) << "the size change is reported once";

  Paint().DeleteMonitor("M");
  auto gone = capturer->Next(std::stop_token{});
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().Message(), "capture: monitor gone");
}

TEST_P(CapturerX11Test, AMonitorPastTheScreenEdgeCannotBeRead) {
  // Reaches to 1640 by 1000 on a screen of 1280 by 800. Opening still succeeds; only reading
  // fails.
  Paint().SetMonitor("M", 1000, 600, 640, 400, true, true);
  auto capturer = OpenMonitor(0);
  ASSERT_NE(capturer, nullptr);
  auto frame = capturer->Next(std::stop_token{});
  ASSERT_FALSE(frame);
  EXPECT_TRUE(core::Is(frame.error(), ErrDesktopUnavailable)) << frame.error().Message();
}

INSTANTIATE_TEST_SUITE_P(Setups, CapturerX11Test, ::testing::ValuesIn(kSetups),
                         [](const auto& setup) { return setup.param.Name; });

using CapturerLifeTest = X11Test;

TEST_F(CapturerLifeTest, CancellingThePacingWaitReturnsAtOnce) {
  // An interval no test could sit out: only the cancellation can end the wait.
  auto capturer = openX11(0, GrabMethod::kShm, {.DisplayName = DisplayName(), .Interval = 1h});
  ASSERT_TRUE(capturer) << capturer.error().Message();
  // The first frame comes without a wait; the hour's interval holds back only the next call.
  ASSERT_TRUE((*capturer)->Next(std::stop_token{}));

  std::stop_source stop;
  // Cancels from a second thread, late enough for Next to be waiting as a rule. The jthread joins
  // when it is destroyed, before stop, which it refers to.
  std::jthread canceller([&stop] {
    std::this_thread::sleep_for(100ms);
    stop.request_stop();
  });
  auto waited = (*capturer)->Next(stop.get_token());
  ASSERT_FALSE(waited);
  EXPECT_EQ(waited.error(), core::ErrCancelled);

  // A token cancelled beforehand fails before anything else.
  auto early = (*capturer)->Next(stop.get_token());
  ASSERT_FALSE(early);
  EXPECT_EQ(early.error(), core::ErrCancelled);
}

// On a quiet screen Next waits for news from the server instead of grabbing
// at every interval: a drawing, or a mouse moving the drawn pointer, ends the
// wait as soon as it happens; so does a cancellation.
TEST_F(CapturerLifeTest, AQuietScreenWaitsForNews) {
  Paint().Fill(0, 0, 1280, 800, kBackground);
  Paint().UseCrosshairPointer();
  Paint().MovePointer(200, 200);
  // A wait no test sits out unless the news never reaches it.
  auto opened = openX11(0, GrabMethod::kShm, {.DisplayName = DisplayName(), .IdleWait = 30s});
  ASSERT_TRUE(opened) << opened.error().Message();
  Capturer& capturer = **opened;
  ASSERT_TRUE(capturer.Next(std::stop_token{}));

  // The next picture, with news made by another client meanwhile.
  const auto after = [&](const std::function<void()>& news, std::stop_token token = {}) {
    std::jthread other([&news] {
      std::this_thread::sleep_for(100ms);
      news();
    });
    const core::Clock::time_point start = core::Clock::now();
    core::Result<Frame> frame = capturer.Next(token);
    EXPECT_LT(core::Clock::now() - start, 10s) << "the wait ran to its end";
    return frame;
  };

  auto drawn = after([this] { Paint().Fill(600, 400, 5, 5, kGreen); });
  ASSERT_TRUE(drawn) << drawn.error().Message();
  EXPECT_TRUE(drawn->Changed);
  EXPECT_EQ(PixelAt(*drawn, 602, 402), kGreen);

  dynamic_cast<PointerSwitch&>(capturer).ShowPointerWhen([] { return true; });
  auto shown = capturer.Next(std::stop_token{});  // at once: the pointer comes in
  ASSERT_TRUE(shown) << shown.error().Message();
  EXPECT_GT(CountOther(*shown, 200, 200, 20, kBackground), 0);
  auto moved = after([this] { Paint().MoveMouse(400, 300); });
  ASSERT_TRUE(moved) << moved.error().Message();
  EXPECT_TRUE(moved->Changed);
  EXPECT_GT(CountOther(*moved, 400, 300, 20, kBackground), 0);
  EXPECT_EQ(CountOther(*moved, 200, 200, 20, kBackground), 0);

  std::stop_source stop;
  auto cancelled = after([&stop] { stop.request_stop(); }, stop.get_token());
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error(), core::ErrCancelled);
}

// The pacing spaces the looks that find changes; a look after a wait for
// news that ran out does not hold back the change that comes next.
TEST_F(CapturerLifeTest, AChangeAfterAQuietWaitIsNotHeldByThePacing) {
  Paint().Fill(0, 0, 1280, 800, kBackground);
  auto opened = openX11(0, GrabMethod::kShm,
                        {.DisplayName = DisplayName(), .Interval = 2s, .IdleWait = 50ms});
  ASSERT_TRUE(opened) << opened.error().Message();
  Capturer& capturer = **opened;
  ASSERT_TRUE(capturer.Next(std::stop_token{}));  // the first picture: a change
  auto quiet = capturer.Next(std::stop_token{});  // 2 s later, and 50 ms of waiting
  ASSERT_TRUE(quiet) << quiet.error().Message();
  EXPECT_FALSE(quiet->Changed);

  Paint().Fill(600, 400, 5, 5, kGreen);
  const core::Clock::time_point start = core::Clock::now();
  auto drawn = capturer.Next(std::stop_token{});
  EXPECT_LT(core::Clock::now() - start, 1s) << "held back by the interval";
  ASSERT_TRUE(drawn) << drawn.error().Message();
  EXPECT_TRUE(drawn->Changed);
  EXPECT_EQ(PixelAt(*drawn, 602, 402), kGreen);
}

TEST_F(CapturerLifeTest, CloseTwiceThenNextSaysClosed) {
  auto capturer = Open(0);
  ASSERT_TRUE(capturer) << capturer.error().Message();
  ASSERT_TRUE((*capturer)->Next(std::stop_token{}));
  EXPECT_TRUE((*capturer)->Close());
  // Closing again is no error, so an owner need not keep track of whether it has closed already.
  EXPECT_TRUE((*capturer)->Close());
  auto frame = (*capturer)->Next(std::stop_token{});
  ASSERT_FALSE(frame);
  EXPECT_EQ(frame.error().Message(), "x11: capturer closed");
}

}  // namespace
}  // namespace ovrix::capture::testing
