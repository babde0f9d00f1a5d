// The X server's idle time under Xvfb: input sent through XTest makes it
// start again from zero, and it grows while nothing happens.
#include "ui/idle_x11.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <thread>

#include "capture/capture.h"
#include "capture/testing/xvfb.h"
#include "capture/x11_fixture.h"
#include "core/cancel.h"

// Last: Xlib's macros (Bool, Status, None) would change what the headers
// above declare.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

namespace ovrix::ui {
namespace {

using namespace std::chrono_literals;
using std::chrono::milliseconds;

// The server's clock and the test's count whole milliseconds each.
constexpr milliseconds kClockSlack = 5ms;

class IdleTimeTest : public capture::testing::X11Test {
 protected:
  void SetUp() override {
    X11Test::SetUp();
    display_ = XOpenDisplay(DisplayName().c_str());
    ASSERT_NE(display_, nullptr);
  }
  void TearDown() override {
    if (display_ != nullptr) XCloseDisplay(display_);
    X11Test::TearDown();
  }

  // The idle time once it has passed at_least, as it must while nothing
  // happens; a failure when it does not within 20 s.
  static milliseconds GrownPast(IdleTime& idle, milliseconds at_least) {
    const auto deadline = core::Clock::now() + 20s;
    milliseconds last{};
    while (core::Clock::now() < deadline) {
      auto got = idle.SinceLastInput();
      if (!got) {
        ADD_FAILURE() << got.error().Message();
        return {};
      }
      last = *got;
      if (last > at_least) return last;
      std::this_thread::sleep_for(20ms);
    }
    ADD_FAILURE() << "the idle time stayed at " << last.count() << " ms";
    return last;
  }

  Display* display_ = nullptr;
};

TEST_F(IdleTimeTest, InputStartsItAgainAndItGrowsWhileNothingHappens) {
  struct Case {
    const char* name;
    std::function<void(Display*)> input;
  };
  const Case cases[] = {
      {"pointer motion", [](Display* d) { XTestFakeMotionEvent(d, -1, 40, 30, CurrentTime); }},
      {"key press",
       [](Display* d) {
         const KeyCode shift = XKeysymToKeycode(d, XK_Shift_L);
         XTestFakeKeyEvent(d, shift, True, CurrentTime);
         XTestFakeKeyEvent(d, shift, False, CurrentTime);
       }},
      {"button click",
       [](Display* d) {
         XTestFakeButtonEvent(d, 1, True, CurrentTime);
         XTestFakeButtonEvent(d, 1, False, CurrentTime);
       }},
  };
  IdleTime idle;  // on $DISPLAY, the test's server
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const milliseconds before = GrownPast(idle, 300ms);
    const auto sent = core::Clock::now();
    c.input(display_);
    XSync(display_, False);
    auto after = idle.SinceLastInput();
    const auto asked = core::Clock::now();
    ASSERT_TRUE(after) << after.error().Message();
    // The input came after `sent`, so the time since it is at most the
    // time since then: the idle time from before (more than 300 ms) is gone.
    EXPECT_LE(*after, std::chrono::duration_cast<milliseconds>(asked - sent) + kClockSlack)
        << "before the input: " << before.count() << " ms";
    // Nothing more happens: it grows again.
    EXPECT_GT(GrownPast(idle, *after), *after);
  }
}

// Without the extension, or without a server, the time is unknown: an
// error, never a zero or a guess.
TEST(IdleTimeNoServerTest, FailsClearlyWithoutTheExtensionOrTheServer) {
  auto server = capture::testing::Xvfb::Start({.Extra = {"-extension", "MIT-SCREEN-SAVER"}});
  ASSERT_TRUE(server) << server.error().Message();
  struct Case {
    const char* name;
    std::string display;
    const core::Error& want;
  };
  const Case cases[] = {
      {"no extension", (*server)->Name(), ErrNoIdleTime},
      {"no server", ":65000", capture::ErrDesktopUnavailable},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    IdleTime idle(c.display);
    for (int call = 0; call < 2; ++call) {  // the second call knows no more
      auto got = idle.SinceLastInput();
      ASSERT_FALSE(got) << got->count();
      EXPECT_TRUE(core::Is(got.error(), c.want)) << got.error().Message();
      EXPECT_EQ(got.error().Message().rfind("idle time: ", 0), 0u) << got.error().Message();
    }
  }
}

}  // namespace
}  // namespace ovrix::ui
