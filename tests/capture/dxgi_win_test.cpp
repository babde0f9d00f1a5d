/*
 * Runs the DXGI capturer against scripted doubles and checks its pictures, its error texts and the
 * release of what it acquired. A shared DxgiWorld carries both the script and the reference
 * counts: a test sets results or pushes FrameSteps on it, opens a capturer through optionsFor,
 * calls Next, and lets expectAllReleased read the counts. Capture happens on a separate thread, so
 * a step must be pushed before the Next that is to see it, and a hung call must be let go before
 * the releases are checked.
 */
#include "capture/dxgi_win.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "capture/testing/dxgi_doubles_win.h"
#include "core/cancel.h"

namespace ovrix::capture {
namespace {

using namespace std::chrono_literals;
using testing::DxgiWorld;
using testing::FrameStep;
using testing::PointerShape;

// Long enough never to pass while the capture thread is healthy; the doubles
// answer at once.
constexpr auto kWaitLong = 5000ms;

// The Duplicate callback shares ownership of the world, so the doubles live as long as any copy of
// these options. All three limits start at five seconds; a test that wants a time-out shortens
// just the one it is about.
DXGIOptions optionsFor(const std::shared_ptr<DxgiWorld>& world) {
  DXGIOptions options;
  options.Duplicate = [world](const MonitorEntry&) { return world->Make(); };
  options.StartLimit = kWaitLong;
  options.AnswerLimit = kWaitLong;
  options.CloseLimit = kWaitLong;
  return options;
}

MonitorEntry anyMonitor() {
  MonitorEntry entry;
  entry.Info = Monitor{.Index = 0, .X = 0, .Y = 0, .W = 64, .H = 32, .Primary = true};
  entry.Handle = 1;
  return entry;
}

// The wait comes first because the last release may happen on the capture thread after the
// capturer has already answered; the counters below are settled only after that.
void expectAllReleased(const DxgiWorld& world) {
  EXPECT_TRUE(world.WaitAllReleased(kWaitLong)) << world.Live() << " objects still referenced";
  EXPECT_FALSE(world.OverReleased());
  EXPECT_EQ(world.FramesHeld(), 0);
  EXPECT_EQ(world.MapsHeld(), 0);
  EXPECT_EQ(world.DoubleAcquires(), 0);
}

TEST(DxgiTest, HresultErrorsNameTheCallAndTheLostOnesWrapDesktopUnavailable) {
  struct Case {
    std::uint32_t code;
    bool lost;
  };
  const Case cases[] = {
      {0x80070005U, true}, {0x887A0005U, true},  {0x887A0007U, true},  {0x887A0026U, true},
      {0x887A0028U, true}, {0x80004001U, false}, {0x887A0004U, false}, {0x887A0027U, false},
  };
  for (const auto& c : cases) {
    // Both helpers get the same call name and code. For 0x80070005 lostError gives "capture:
    // desktop unavailable: Map: HRESULT 0x80070005", while for 0x80004001 its text equals that of
    // hresultError, "Map: HRESULT 0x80004001".
    auto err = lostError("Map", c.code);
    const std::string plain = fmt::format("Map: HRESULT 0x{:08X}", c.code);
    EXPECT_EQ(hresultError("Map", c.code).Message(), plain);
    EXPECT_EQ(core::Is(err, ErrDesktopUnavailable), c.lost) << plain;
    EXPECT_EQ(err.Message(), c.lost ? "capture: desktop unavailable: " + plain : plain);
  }
}

TEST(DxgiTest, AFailedStartReleasesEverything) {
  struct Case {
    const char* name;
    std::function<void(DxgiWorld&)> setup;
    std::string want;
    bool unavailable;
  };
  // Each row spoils one property of a world that would otherwise start as 64x32 BGRA. Only the
  // refused duplication counts as desktop unavailable; a rotated output, a wrong format, a bad
  // size or a failed texture keeps its plain text, so callers can tell the two kinds apart.
  const std::vector<Case> cases = {
      {"rotated", [](DxgiWorld& w) { w.Rotation = DXGI_MODE_ROTATION_ROTATE90; },
       "dxgi: rotated output (2) not supported", false},
      {"not BGRA", [](DxgiWorld& w) { w.Format = DXGI_FORMAT_R8G8B8A8_UNORM; },
       "dxgi: surface format 28 is not BGRA", false},
      {"no width", [](DxgiWorld& w) { w.W = 0; }, "dxgi: bad output size 0x32", false},
      {"too tall", [](DxgiWorld& w) { w.H = 16385; }, "dxgi: bad output size 64x16385", false},
      {"no staging", [](DxgiWorld& w) { w.CreateTextureResult = E_OUTOFMEMORY; },
       "CreateTexture2D: HRESULT 0x8007000E", false},
      {"access denied", [](DxgiWorld& w) { w.DuplicateResult = E_ACCESSDENIED; },
       "capture: desktop unavailable: DuplicateOutput: HRESULT 0x80070005", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto world = std::make_shared<DxgiWorld>();
    c.setup(*world);
    // The failure has to come out of the open itself, not out of a first Next, and with no
    // capturer returned there is nothing to close: the start-up must clean up after itself.
    auto capturer = openDXGIOn(anyMonitor(), optionsFor(world));
    ASSERT_FALSE(capturer);
    EXPECT_EQ(capturer.error().Message(), c.want);
    EXPECT_EQ(core::Is(capturer.error(), ErrDesktopUnavailable), c.unavailable);
    expectAllReleased(*world);
  }
}

TEST(DxgiTest, AStuckStartUpEndsTheOpenAndReleasesEverythingLater) {
  auto world = std::make_shared<DxgiWorld>();
  world->HangIn = "Make";
  auto options = optionsFor(world);
  // Only the start limit is short, so the error below can come from no other time-out.
  options.StartLimit = 20ms;
  auto capturer = openDXGIOn(anyMonitor(), options);
  ASSERT_FALSE(capturer);
  EXPECT_EQ(capturer.error().Message(), "dxgi: start-up did not finish");
  EXPECT_FALSE(core::Is(capturer.error(), ErrDesktopUnavailable));
  // The double is still stuck here, which proves that the open gave up on the thread instead of
  // waiting for it.
  EXPECT_TRUE(world->Hanging());
  // Must precede the release check: the stuck thread can let go of its objects only after its call
  // returns.
  world->Unhang();
  expectAllReleased(*world);
}

// What one Next must give: a failure's text, or a picture.
struct Want {
  // When set, it is compared with the whole message and the picture fields below are ignored.
  std::string error;  // empty for a picture
  bool unavailable = false;
  bool empty = false;    // no picture yet
  bool changed = false;  // for a picture
  // The last byte is compared with it too, so a picture filled only in part fails. An int leaves
  // -1 free, outside the byte range of 0 to 255.
  int firstByte = -1;    // the picture's first byte, when not -1
};

TEST(DxgiTest, PicturesFollowTheDuplicationAndItsFailuresStick) {
  FrameStep present{.Present = true, .Fill = 0x40};
  // Its 0x50 tells whether the image was taken. After a first picture of 0x40 the next one must
  // still read 0x40, but as the very first step it must read 0x50, since there is no earlier
  // picture to repeat.
  FrameStep noRects{.Present = true, .DirtyRects = 0, .Fill = 0x50};
  FrameStep moved{.Present = true, .DirtyRects = 0, .MoveRects = 1, .Fill = 0x60};
  FrameStep dirty{.Present = true, .DirtyRects = 3, .Fill = 0x70};
  FrameStep lost{.Result = DXGI_ERROR_ACCESS_LOST};
  FrameStep broken{.Result = E_FAIL};
  // One pixel wider than the 64x32 output that was opened. The capturer must refuse it and report
  // the desktop as unavailable.
  FrameStep wider{.Present = true, .SurfaceW = 65, .Fill = 0x40};
  FrameStep pointerOnly{.Mouse = true, .X = 3, .Y = 3};
  const std::string lostText = "capture: desktop unavailable: AcquireNextFrame: HRESULT 0x887A0026";
  const std::string surfaceText =
      "capture: desktop unavailable: surface changed to 65x32 format 87";
  const std::string mapText = "capture: desktop unavailable: Map: HRESULT 0x887A0005";
  struct Case {
    const char* name;
    std::vector<FrameStep> steps;
    std::vector<Want> wants;  // one per Next; the script runs out into time-outs
    // Set on the world before the open, so it applies to every mapping of the case, the first
    // picture's included.
    HRESULT mapResult = S_OK;
  };
  // Where a failure is to stick, a good step often follows the bad one in the script. Getting the
  // same error again, and not that step's picture, shows that the capturer stays failed.
  const std::vector<Case> cases = {
      {"nothing yet", {}, {{.empty = true}, {.empty = true}}},
      {"an update, then time-outs repeat it",
       {present},
       {{.changed = true, .firstByte = 0x40}, {.changed = false, .firstByte = 0x40}}},
      {"an update without rectangles changes nothing",
       {present, noRects},
       {{.changed = true, .firstByte = 0x40}, {.changed = false, .firstByte = 0x40}}},
      {"the first image counts even without rectangles",
       {noRects},
       {{.changed = true, .firstByte = 0x50}}},
      {"move and dirty rectangles are changes",
       {present, moved, dirty},
       {{.changed = true, .firstByte = 0x40},
        {.changed = true, .firstByte = 0x60},
        {.changed = true, .firstByte = 0x70}}},
      {"a pointer move while the pointer is not drawn",
       {present, pointerOnly},
       {{.changed = true, .firstByte = 0x40}, {.changed = false, .firstByte = 0x40}}},
      {"access lost mid-stream sticks",
       {present, lost, present},
       {{.changed = true, .firstByte = 0x40},
        {.error = lostText, .unavailable = true},
        {.error = lostText, .unavailable = true}}},
      {"another failure sticks too",
       {broken, present},
       {{.error = "AcquireNextFrame: HRESULT 0x80004005"},
        {.error = "AcquireNextFrame: HRESULT 0x80004005"}}},
      {"a surface of another size",
       {present, wider, present},
       {{.changed = true, .firstByte = 0x40},
        {.error = surfaceText, .unavailable = true},
        {.error = surfaceText, .unavailable = true}}},
      {"a lost mapping",
       {present},
       {{.error = mapText, .unavailable = true}, {.error = mapText, .unavailable = true}},
       DXGI_ERROR_DEVICE_REMOVED},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto world = std::make_shared<DxgiWorld>();
    world->MapResult = c.mapResult;
    // The whole script is queued before the capturer exists, so the capture thread cannot run
    // ahead of it and see a time-out in place of a step.
    for (const auto& step : c.steps)
      world->Push(step);
    auto capturer = openDXGIOn(anyMonitor(), optionsFor(world));
    ASSERT_TRUE(capturer) << capturer.error().Message();
    for (std::size_t i = 0; i < c.wants.size(); ++i) {
      SCOPED_TRACE(i);
      const Want& want = c.wants[i];
      auto frame = (*capturer)->Next(std::stop_token{});
      if (!want.error.empty()) {
        ASSERT_FALSE(frame);
        EXPECT_EQ(frame.error().Message(), want.error);
        EXPECT_EQ(core::Is(frame.error(), ErrDesktopUnavailable), want.unavailable);
        continue;
      }
      ASSERT_TRUE(frame) << frame.error().Message();
      EXPECT_EQ(frame->W, 64);
      EXPECT_EQ(frame->H, 32);
      EXPECT_EQ(frame->Stride, 256);
      // Before the first image a Next succeeds with no bytes, yet it already carries the size and
      // the stride of 4 * 64 = 256.
      if (want.empty) {
        EXPECT_TRUE(frame->BGRA.empty());
        EXPECT_FALSE(frame->Changed);
        continue;
      }
      ASSERT_EQ(frame->BGRA.size(), 64U * 32U * 4U);
      EXPECT_EQ(frame->Changed, want.changed);
      if (want.firstByte >= 0) {
        EXPECT_EQ(frame->BGRA.front(), want.firstByte);
        EXPECT_EQ(frame->BGRA.back(), want.firstByte);
      }
    }
    // Close must succeed even after a failure that sticks.
    EXPECT_TRUE((*capturer)->Close());
    capturer->reset();
    expectAllReleased(*world);
  }
}

// A 2x2 colour shape of one opaque colour.
PointerShape square(std::uint8_t blue) {
  // The pitch is 2 pixels of 4 bytes. Alpha 255 makes the shape replace what is under it, so the
  // tests can expect its blue value exactly.
  PointerShape shape{.Type = DXGI_OUTDUPL_POINTER_SHAPE_TYPE_COLOR, .W = 2, .H = 2, .Pitch = 8};
  for (int i = 0; i < 4; ++i)
    shape.Data.insert(shape.Data.end(), {blue, 0, 0, 255});
  return shape;
}

TEST(DxgiTest, ThePointerIsDrawnWhileSwitchedOnAndFollowsItsUpdates) {
  auto world = std::make_shared<DxgiWorld>();
  world->Push(
      {.Present = true, .Fill = 0x10, .Mouse = true, .X = 5, .Y = 3, .Shape = square(0xA0)});
  auto capturer = openDXGIOn(anyMonitor(), optionsFor(world));
  ASSERT_TRUE(capturer) << capturer.error().Message();
  std::atomic<bool> show{false};
  // The cast to a reference throws std::bad_cast if the capturer does not implement PointerSwitch,
  // which fails the test at once.
  dynamic_cast<PointerSwitch&>(**capturer).ShowPointerWhen([&show] { return show.load(); });
  const auto blueAt = [](const Frame& f, int x, int y) {
    // Blue is the first byte of a pixel: (5, 3) is at 3 * 256 + 5 * 4 = 788. Background and
    // pointer differ in it, 0x10 against 0xA0.
    return f.BGRA[static_cast<std::size_t>(y * f.Stride + x * 4)];
  };
  // Each step pushed before the Next that must see it.
  struct Step {
    const char* name;
    bool show;
    std::optional<FrameStep> update;
    bool changed;
    int x, y, blue;  // one pixel of the picture
  };
  // The rows share one capturer and build on each other, so their order matters. The first Next
  // takes in position and shape while the pointer is off; the second draws them at (5, 3) with no
  // new update. Later, "shown again" finds the shape 0xB0 still kept, and (11, 4) is the far
  // corner of the 2x2 square at (10, 3).
  const std::vector<Step> steps = {
      {"switched off", false, std::nullopt, true, 5, 3, 0x10},
      {"switched on, nothing new", true, std::nullopt, true, 5, 3, 0xA0},
      {"on, nothing new again", true, std::nullopt, false, 6, 4, 0xA0},
      {"moved", true, FrameStep{.Mouse = true, .X = 10, .Y = 3}, true, 10, 3, 0xA0},
      {"the old place is clean", true, std::nullopt, false, 5, 3, 0x10},
      {"a new shape", true, FrameStep{.Mouse = true, .X = 10, .Y = 3, .Shape = square(0xB0)}, true,
       11, 4, 0xB0},
      {"hidden", true, FrameStep{.Mouse = true, .X = 10, .Y = 3, .Visible = false}, true, 10, 3,
       0x10},
      {"shown again", true, FrameStep{.Mouse = true, .X = 10, .Y = 3}, true, 10, 3, 0xB0},
      {"a failed shape read keeps the last one", true,
       FrameStep{.Mouse = true, .X = 20, .Y = 3, .Shape = square(0xC0)}, true, 20, 3, 0xB0},
      {"switched off again", false, std::nullopt, true, 20, 3, 0x10},
      {"off, moved", false, FrameStep{.Mouse = true, .X = 30, .Y = 3}, false, 30, 3, 0x10},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    show = step.show;
    // The row is picked by the start of its name, so renaming it would make its shape read
    // succeed. The result is set before the push, in time for the read that the step causes.
    world->ShapeResult = std::string(step.name).starts_with("a failed") ? E_FAIL : S_OK;
    if (step.update) world->Push(*step.update);
    auto frame = (*capturer)->Next(std::stop_token{});
    ASSERT_TRUE(frame) << frame.error().Message();
    EXPECT_EQ(frame->Changed, step.changed);
    EXPECT_EQ(blueAt(*frame, step.x, step.y), step.blue);
  }
  // The callback refers to show, so the capturer is destroyed while show still exists.
  capturer->reset();
  expectAllReleased(*world);
}

TEST(DxgiTest, CloseEndsEveryLaterNextAndMayBeRepeated) {
  auto world = std::make_shared<DxgiWorld>();
  auto capturer = openDXGIOn(anyMonitor(), optionsFor(world));
  ASSERT_TRUE(capturer) << capturer.error().Message();
  std::stop_source cancelled;
  cancelled.request_stop();
  // A token stopped beforehand gives ErrCancelled, not the closed error, and the capturer can
  // still be closed normally afterwards.
  auto refused = (*capturer)->Next(cancelled.get_token());
  ASSERT_FALSE(refused);
  EXPECT_TRUE(core::Is(refused.error(), core::ErrCancelled));
  EXPECT_TRUE((*capturer)->Close());
  EXPECT_TRUE((*capturer)->Close());
  auto closed = (*capturer)->Next(std::stop_token{});
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().Message(), "dxgi: capturer closed");
  // The capturer object still exists here, so Close alone must have released everything.
  expectAllReleased(*world);
}

TEST(DxgiTest, AStuckThreadHoldsNeitherNextNorCloseAndReleasesEverythingLater) {
  struct Case {
    const char* hangIn;
    bool closeDuringNext;  // Close from another thread while Next waits
  };
  const Case cases[] = {{"AcquireNextFrame", false}, {"Map", false}, {"AcquireNextFrame", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.hangIn);
    SCOPED_TRACE(c.closeDuringNext);
    auto world = std::make_shared<DxgiWorld>();
    world->HangIn = c.hangIn;
    // Gives the thread an image to fetch, without which the case that hangs in Map would not get
    // that far.
    world->Push({.Present = true});
    auto options = optionsFor(world);
    options.CloseLimit = 20ms;
    // When Close comes from another thread, the answer limit stays long. Next can then end in time
    // only through Close, as its "capturer closed" error confirms.
    if (!c.closeDuringNext) options.AnswerLimit = 20ms;
    auto capturer = openDXGIOn(anyMonitor(), options);
    ASSERT_TRUE(capturer) << capturer.error().Message();
    if (c.closeDuringNext) {
      // The thread waits until the double hangs before it closes. It is joined at the end of this
      // block, so the capturer is not destroyed below while Close is still running.
      std::jthread closer([&] {
        if (world->WaitHanging(kWaitLong)) (void)(*capturer)->Close();
      });
      auto frame = (*capturer)->Next(std::stop_token{});
      ASSERT_FALSE(frame);
      EXPECT_EQ(frame.error().Message(), "dxgi: capturer closed");
    } else {
      auto frame = (*capturer)->Next(std::stop_token{});
      ASSERT_FALSE(frame);
      EXPECT_EQ(frame.error().Message(), "dxgi: capture thread did not answer");
      EXPECT_TRUE((*capturer)->Close());
    }
    // Close returned while the capture thread is still in the stuck call.
    EXPECT_TRUE(world->Hanging());
    // Destroyed before Unhang on purpose: the thread has to finish and release its objects with
    // the capturer already gone.
    capturer->reset();
    world->Unhang();
    expectAllReleased(*world);
  }
}

}  // namespace
}  // namespace ovrix::capture
