/*
 * Checks the GDI capturer on a real screen: coloured windows are put at known places and looked
 * for in the grabbed pictures. Drawing reaches the screen with a delay, so tests grab until a
 * colour shows, often then until nothing changes, and only then act. CheckedGrabs compares the
 * Changed flag of each picture with the actual bytes along the way. Clock, sleep, interval and
 * monitor rectangle can be replaced through GDIOptions, which lets tests steer pacing, resizing
 * and loss of the monitor without touching the real display.
 */
#include "capture/gdi_win.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <thread>
#include <vector>

#include "capture/capture.h"
#include "capture/monitors_win.h"
#include "capture/testing/colour_window_win.h"
#include "core/cancel.h"

namespace ovrix::capture::testing {
namespace {

using namespace std::chrono_literals;

// Pixels are compared for exact equality. The three bytes of kPink all differ, so a picture with
// two channels swapped could not pass for it.
constexpr std::uint32_t kPink = 0xFA0A82;
constexpr std::uint32_t kTeal = 0x10A0A0;
constexpr std::uint32_t kOlive = 0x80802A;
// How long a test waits for Wine to bring a window's drawing to the screen.
constexpr auto kShowLimit = 10s;

// Grabs pictures and checks on each the contract of Changed: true exactly
// when its bytes differ from those of the previous picture.
class CheckedGrabs {
 public:
  // Keeps a reference, so the capturer must outlive this object. Pictures taken directly from the
  // capturer in between are not seen here and would leave last_ out of date.
  explicit CheckedGrabs(Capturer& capturer) : capturer_(capturer) {}

  Frame Grab() {
    auto frame = capturer_.Next(std::stop_token{});
    EXPECT_TRUE(frame) << frame.error().Message();
    // An empty frame stands for a failed grab, which GrabUntil takes as its sign to give up.
    if (!frame) return {};
    // The sizes are compared first because std::equal reads as many bytes from the new picture as
    // last_ holds. With last_ empty at the start, a first picture with any bytes must report a
    // change. Width and height are not compared.
    const bool differs = frame->BGRA.size() != last_.size() ||
                         !std::equal(last_.begin(), last_.end(), frame->BGRA.begin());
    EXPECT_EQ(frame->Changed, differs) << "after " << grabs_ << " pictures";
    last_.assign(frame->BGRA.begin(), frame->BGRA.end());
    ++grabs_;
    return *frame;
  }

  // Grabs until done(picture) holds, for at most kShowLimit.
  std::optional<Frame> GrabUntil(const std::function<bool(const Frame&)>& done) {
    const auto deadline = core::Clock::now() + kShowLimit;
    // The loop has no sleep of its own; the capturer's pacing slows it. At 33 ms a grab, ten
    // seconds allow about 300 tries. The deadline is looked at between grabs, so it does not cut
    // one short.
    while (core::Clock::now() < deadline) {
      Frame frame = Grab();
      if (frame.BGRA.empty()) return std::nullopt;
      if (done(frame)) return frame;
    }
    return std::nullopt;
  }

 private:
  Capturer& capturer_;
  std::vector<std::uint8_t> last_;
  int grabs_ = 0;
};

// Captures by value, so the returned check stays valid after this call has ended.
std::function<bool(const Frame&)> Shows(int x, int y, std::uint32_t rgb) {
  return [=](const Frame& frame) { return PixelAt(frame, x, y) == rgb; };
}

bool Unchanged(const Frame& frame) {
  return !frame.Changed;
}

// Pixels of the box of side 2 * radius around (x, y) that are not rgb.
int CountOther(const Frame& frame, int x, int y, int radius, std::uint32_t rgb) {
  int count = 0;
  // The upper bounds are exclusive: a radius of 20 around 250 covers 230 to 269, in all 40 * 40 =
  // 1600 pixels. The box is not clipped to the picture here.
  for (int row = y - radius; row < y + radius; ++row) {
    for (int column = x - radius; column < x + radius; ++column) {
      if (PixelAt(frame, column, row) != rgb) ++count;
    }
  }
  return count;
}

class GdiTest : public ::testing::Test {
 protected:
  // Without this, Windows may scale coordinates for the process, and window positions would no
  // longer match pixels in the picture.
  void SetUp() override { MakeDPIAware(); }

  std::unique_ptr<ColourWindow> Show(int x, int y, int width, int height, std::uint32_t rgb) {
    auto window = ColourWindow::Open(x, y, width, height, rgb);
    EXPECT_TRUE(window) << window.error().Message();
    // A failure is recorded above and then returned as null, so a caller must check the pointer
    // before using it.
    return window ? std::move(*window) : nullptr;
  }

  std::unique_ptr<Capturer> OpenPrimary(GDIOptions options = {}) {
    auto capturer = openGDI(0, std::move(options));
    EXPECT_TRUE(capturer) << capturer.error().Message();
    return capturer ? std::move(*capturer) : nullptr;
  }
};

TEST_F(GdiTest, FindsWhatAWindowPaintsAndReportsChanges) {
  auto window = Show(200, 150, 160, 120, kPink);
  ASSERT_NE(window, nullptr);
  auto capturer = OpenPrimary();
  ASSERT_NE(capturer, nullptr);
  CheckedGrabs grabs(*capturer);

  Frame first = grabs.Grab();
  EXPECT_TRUE(first.Changed) << "the first picture is always new";
  EXPECT_EQ(first.W, GetSystemMetrics(SM_CXSCREEN));
  EXPECT_EQ(first.H, GetSystemMetrics(SM_CYSCREEN));
  EXPECT_EQ(first.Stride, 4 * first.W);
  EXPECT_EQ(first.BGRA.size(), static_cast<std::size_t>(first.Stride * first.H));

  // (280, 210) is the middle of the window: 200 + 160 / 2 and 150 + 120 / 2.
  auto shown = grabs.GrabUntil(Shows(280, 210, kPink));
  ASSERT_TRUE(shown) << "the window never appeared in the picture";
  // Waits for the screen to come to rest, so that the change seen next can be put down to the
  // repaint.
  ASSERT_TRUE(grabs.GrabUntil(Unchanged)) << "the screen never settled";

  ASSERT_TRUE(window->Repaint(kTeal));
  auto repainted = grabs.GrabUntil(Shows(280, 210, kTeal));
  ASSERT_TRUE(repainted) << "the repaint never appeared in the picture";
  EXPECT_TRUE(repainted->Changed);
  // The window's corners land exactly where it is on the screen.
  EXPECT_EQ(PixelAt(*repainted, 200, 150), kTeal);
  // The last pixel inside is 200 + 160 - 1 = 359 across and 150 + 120 - 1 = 269 down. The three
  // checks after it step one pixel outside on the left, right and bottom, which would catch a
  // picture shifted by a single pixel.
  EXPECT_EQ(PixelAt(*repainted, 359, 269), kTeal);
  EXPECT_NE(PixelAt(*repainted, 199, 150), kTeal);
  EXPECT_NE(PixelAt(*repainted, 360, 269), kTeal);
  EXPECT_NE(PixelAt(*repainted, 200, 270), kTeal);

  EXPECT_TRUE(grabs.GrabUntil(Unchanged));
}

TEST_F(GdiTest, PacesGrabsThirtyThreeMillisecondsApart) {
  // This clock stands still unless the test or the Sleep callback moves it, so the waits come out
  // exact.
  core::Clock::time_point now = core::Clock::time_point{} + 1h;
  std::vector<core::Clock::duration> waits;
  auto capturer = OpenPrimary({
      .Now = [&now] { return now; },
      .Sleep =
          [&](std::stop_token, core::Clock::duration wait) {
            waits.push_back(wait);
            // Sleeping has to move the clock as well, or the capturer would see no time pass over
            // its own wait.
            now += wait;
            return core::Status{};
          },
  });
  ASSERT_NE(capturer, nullptr);

  ASSERT_TRUE(capturer->Next(std::stop_token{}));
  EXPECT_TRUE(waits.empty()) << "the first grab does not wait";

  // Ten of the 33 ms have gone since the first grab, which leaves a wait of 23 ms.
  now += 10ms;
  ASSERT_TRUE(capturer->Next(std::stop_token{}));
  EXPECT_EQ(waits, (std::vector<core::Clock::duration>{23ms}));

  now += 50ms;
  ASSERT_TRUE(capturer->Next(std::stop_token{}));
  EXPECT_EQ(waits.size(), 1u) << "a grab due long ago does not wait";

  // The clock has not moved since the late grab, and a full 33 ms is asked for. The interval
  // counts from the last actual grab, at 83 ms; a fixed timetable with slots at 66 and 99 ms would
  // have asked for 16.
  ASSERT_TRUE(capturer->Next(std::stop_token{}));
  EXPECT_EQ(waits, (std::vector<core::Clock::duration>{23ms, 33ms}));
}

TEST_F(GdiTest, CancellingEndsTheWaitBeforeAGrab) {
  int rects = 0;
  auto capturer = OpenPrimary({
      .Interval = 1h,
      .Rect =
          [&rects](MonitorHandle handle) {
            // Counts grabs, as the capturer asks for the rectangle once for each; the real lookup
            // still supplies the answer.
            ++rects;
            return currentRect(handle);
          },
  });
  ASSERT_NE(capturer, nullptr);
  ASSERT_TRUE(capturer->Next(std::stop_token{}));
  ASSERT_EQ(rects, 1);

  std::stop_source cancelled;
  cancelled.request_stop();
  auto at_once = capturer->Next(cancelled.get_token());
  ASSERT_FALSE(at_once);
  EXPECT_TRUE(core::Is(at_once.error(), core::ErrCancelled));

  // An hour's wait, ended by the token from another thread.
  std::stop_source stop;
  std::jthread canceller([&stop] {
    // Gives Next time to enter its wait, so that the stop arrives during it and not before.
    std::this_thread::sleep_for(50ms);
    stop.request_stop();
  });
  auto waited = capturer->Next(stop.get_token());
  ASSERT_FALSE(waited);
  EXPECT_TRUE(core::Is(waited.error(), core::ErrCancelled));
  EXPECT_EQ(rects, 1) << "a cancelled Next grabs nothing";
}

// 200x100 turned to 100x200: as many bytes, all of one colour, and still the
// first picture of a new size.
TEST_F(GdiTest, ASizeChangeWithTheSameByteCountIsAChange) {
  // Large enough to fill both the 200x100 and the 100x200 rectangle with the one colour.
  auto window = Show(0, 0, 400, 300, kPink);
  ASSERT_NE(window, nullptr);
  std::optional<Monitor> rect = Monitor{.X = 0, .Y = 0, .W = 200, .H = 100};
  auto capturer = OpenPrimary({.Rect = [&rect](MonitorHandle) { return rect; }});
  ASSERT_NE(capturer, nullptr);
  // Opened at the monitor's own size, the capturer first takes the 200x100.
  auto first = capturer->Next(std::stop_token{});
  ASSERT_FALSE(first);
  ASSERT_TRUE(core::Is(first.error(), ErrMonitorSizeChanged)) << first.error().Message();
  CheckedGrabs grabs(*capturer);
  ASSERT_TRUE(grabs.GrabUntil([](const Frame& frame) {
    return PixelAt(frame, 0, 0) == kPink && PixelAt(frame, 199, 99) == kPink;
  }));
  ASSERT_TRUE(grabs.GrabUntil(Unchanged));

  // The callback reads rect by reference, so the next grab sees these values.
  rect->W = 100;
  rect->H = 200;
  auto resized = capturer->Next(std::stop_token{});
  ASSERT_FALSE(resized);
  EXPECT_TRUE(core::Is(resized.error(), ErrMonitorSizeChanged));
  // Taken directly and not through CheckedGrabs. Both pictures are 80000 bytes of the same pink,
  // so a comparison of bytes would expect Changed to be false.
  auto turned = capturer->Next(std::stop_token{});
  ASSERT_TRUE(turned) << turned.error().Message();
  EXPECT_EQ(turned->W, 100);
  EXPECT_EQ(turned->H, 200);
  EXPECT_EQ(PixelAt(*turned, 99, 199), kPink);
  EXPECT_TRUE(turned->Changed);
}

TEST_F(GdiTest, FollowsTheMonitorsRectangle) {
  auto left = Show(0, 0, 400, 300, kPink);
  auto right = Show(500, 0, 400, 300, kTeal);
  ASSERT_NE(left, nullptr);
  ASSERT_NE(right, nullptr);
  const MONITORINFO primary = [] {
    MONITORINFO info{};
    // GetMonitorInfoW requires the structure's size to be filled in before the call.
    info.cbSize = sizeof info;
    GetMonitorInfoW(MonitorFromPoint({0, 0}, MONITOR_DEFAULTTOPRIMARY), &info);
    return info;
  }();
  // Starts at the monitor's real size, so opening is not followed by a size failure and the first
  // grab already succeeds.
  std::optional<Monitor> rect = Monitor{.X = 0,
                                        .Y = 0,
                                        .W = primary.rcMonitor.right - primary.rcMonitor.left,
                                        .H = primary.rcMonitor.bottom - primary.rcMonitor.top};
  auto capturer = OpenPrimary({.Rect = [&rect](MonitorHandle) { return rect; }});
  ASSERT_NE(capturer, nullptr);
  CheckedGrabs grabs(*capturer);
  ASSERT_TRUE(grabs.GrabUntil([](const Frame& frame) {
    return PixelAt(frame, 10, 10) == kPink && PixelAt(frame, 510, 10) == kTeal;
  }));

  // Resized: one failure, then pictures of the new size.
  rect->W = 400;
  rect->H = 300;
  auto resized = capturer->Next(std::stop_token{});
  ASSERT_FALSE(resized);
  EXPECT_EQ(resized.error().Message(), "capture: monitor size changed");
  Frame smaller = grabs.Grab();
  EXPECT_TRUE(smaller.Changed);
  EXPECT_EQ(smaller.W, 400);
  EXPECT_EQ(smaller.H, 300);
  EXPECT_EQ(smaller.Stride, 4 * 400);
  EXPECT_EQ(smaller.BGRA.size(), std::size_t{4 * 400 * 300});
  EXPECT_EQ(PixelAt(smaller, 0, 0), kPink);
  EXPECT_EQ(PixelAt(smaller, 399, 299), kPink);

  // Moved: pictures keep coming, read from the new place, with no failure.
  rect->X = 500;
  Frame moved = grabs.Grab();
  EXPECT_TRUE(moved.Changed);
  EXPECT_EQ(PixelAt(moved, 0, 0), kTeal);
  EXPECT_EQ(PixelAt(moved, 399, 299), kTeal);

  // Gone, and back: the capturer stays usable.
  const std::optional<Monitor> kept = rect;
  rect.reset();
  auto gone = capturer->Next(std::stop_token{});
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().Message(), "capture: monitor gone");
  // The rectangle returns with the size it had before, so the next grab succeeds at once, with no
  // size failure in between.
  rect = kept;
  EXPECT_TRUE(capturer->Next(std::stop_token{}));

  // A size no surface can have: the failure names it, and later grabs fail
  // until the capturer is replaced.
  rect->W = 0;
  auto bad = capturer->Next(std::stop_token{});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "gdi: bad monitor size 0x300");
  auto after = capturer->Next(std::stop_token{});
  ASSERT_FALSE(after);
  EXPECT_TRUE(core::Is(after.error(), ErrDesktopUnavailable));
}

TEST_F(GdiTest, DrawsThePointerOnlyWhileAsked) {
  auto window = Show(100, 100, 400, 300, kOlive);
  ASSERT_NE(window, nullptr);
  ASSERT_TRUE(window->UseArrowPointer());
  ASSERT_TRUE(SetCursorPos(250, 250));
  auto capturer = OpenPrimary();
  ASSERT_NE(capturer, nullptr);
  std::atomic<bool> show{false};
  dynamic_cast<PointerSwitch&>(*capturer).ShowPointerWhen([&show] { return show.load(); });
  CheckedGrabs grabs(*capturer);

  auto off = grabs.GrabUntil(Shows(110, 110, kOlive));
  ASSERT_TRUE(off);
  ASSERT_TRUE(grabs.GrabUntil(Unchanged));
  // The box of 230 to 269 each way lies well inside the window, so any other colour in it would
  // come from the pointer.
  EXPECT_EQ(CountOther(grabs.Grab(), 250, 250, 20, kOlive), 0) << "a pointer was drawn";

  ASSERT_TRUE(SetCursorPos(260, 260));
  EXPECT_FALSE(grabs.Grab().Changed) << "a pointer not drawn cannot change the picture";

  show = true;
  Frame on = grabs.Grab();
  EXPECT_TRUE(on.Changed);
  // Asks just for some foreign pixels, since the arrow's exact look depends on the system.
  EXPECT_GT(CountOther(on, 260, 260, 20, kOlive), 0) << "no pointer drawn";
  EXPECT_FALSE(grabs.Grab().Changed);

  ASSERT_TRUE(SetCursorPos(300, 200));
  Frame moved = grabs.Grab();
  EXPECT_TRUE(moved.Changed);
  // The boxes around (260, 260) and (300, 200) do not overlap: one ends at column 279 and the
  // other starts at 280. The new pointer therefore cannot be mistaken for remains of the old one.
  EXPECT_EQ(CountOther(moved, 260, 260, 20, kOlive), 0) << "the old pointer was left behind";
  EXPECT_GT(CountOther(moved, 300, 200, 20, kOlive), 0);

  // A pointer that is not showing is not drawn, and the grab still succeeds.
  ASSERT_TRUE(window->ShowPointer(false));
  Frame hidden = grabs.Grab();
  EXPECT_TRUE(hidden.Changed);
  EXPECT_EQ(CountOther(hidden, 300, 200, 20, kOlive), 0);
  ASSERT_TRUE(window->ShowPointer(true));
}

TEST_F(GdiTest, CloseIsFinalAndMayBeRepeated) {
  auto capturer = OpenPrimary();
  ASSERT_NE(capturer, nullptr);
  EXPECT_TRUE(capturer->Close());
  EXPECT_TRUE(capturer->Close());
  auto next = capturer->Next(std::stop_token{});
  ASSERT_FALSE(next);
  EXPECT_EQ(next.error().Message(), "gdi: capturer closed");
}

TEST_F(GdiTest, AnIndexOutOfRangeIsAGoneMonitor) {
  auto monitors = Monitors();
  ASSERT_TRUE(monitors);
  // These are the two values just outside the valid range of 0 to size - 1. The open itself must
  // fail, with the same text a running capturer gives when its monitor disappears.
  for (const int index : {-1, static_cast<int>(monitors->size())}) {
    auto capturer = openGDI(index);
    ASSERT_FALSE(capturer) << index;
    EXPECT_EQ(capturer.error().Message(), "capture: monitor gone");
  }
}

}  // namespace
}  // namespace ovrix::capture::testing
