#include "input/injector_x11.h"

#include <gtest/gtest.h>
#include <poll.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "capture/capture.h"
#include "capture/x11_fixture.h"
#include "core/error.h"
#include "input/input.h"
#include "input/xlib_x11.h"

namespace ovrix::input {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Long enough for a loaded machine; a test only waits this long when it fails.
constexpr auto kEventLimit = 5s;

struct Pixel {
  int x = 0;
  int y = 0;
  friend bool operator==(const Pixel&, const Pixel&) = default;
  friend std::ostream& operator<<(std::ostream& out, const Pixel& p) {
    return out << "(" << p.x << ", " << p.y << ")";
  }
};

// The test's own client of the server: one window that collects the pointer
// and keyboard events sent to it, and a look at where the pointer is.
class Watcher {
 public:
  struct Closer {
    void operator()(Display* display) const { XCloseDisplay(display); }
  };

  static std::unique_ptr<Watcher> Open(const std::string& name, int x, int y, int width,
                                       int height) {
    std::unique_ptr<Display, Closer> display(XOpenDisplay(name.c_str()));
    if (!display) return nullptr;
    XSetWindowAttributes attributes{};
    attributes.override_redirect = True;
    attributes.event_mask = ButtonPressMask | ButtonReleaseMask | KeyPressMask | KeyReleaseMask;
    const Window window = XCreateWindow(display.get(), DefaultRootWindow(display.get()), x, y,
                                        static_cast<unsigned>(width), static_cast<unsigned>(height),
                                        0, CopyFromParent, InputOutput, nullptr,
                                        CWOverrideRedirect | CWEventMask, &attributes);
    XMapRaised(display.get(), window);
    XSync(display.get(), False);
    XSetInputFocus(display.get(), window, RevertToParent, CurrentTime);
    XSync(display.get(), False);
    return std::make_unique<Watcher>(std::move(display), window);
  }

  Watcher(std::unique_ptr<Display, Closer> display, Window window)
      : display_(std::move(display)), window_(window) {}

  [[nodiscard]] Display* Get() const { return display_.get(); }

  // The next event of one of these types, waiting at most kEventLimit.
  std::optional<XEvent> Next(std::initializer_list<int> types) {
    const auto deadline = Clock::now() + kEventLimit;
    while (true) {
      while (XPending(Get()) > 0) {
        XEvent event;
        XNextEvent(Get(), &event);
        if (std::ranges::find(types, event.type) != types.end()) return event;
      }
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) return std::nullopt;
      pollfd p{ConnectionNumber(Get()), POLLIN, 0};
      poll(&p, 1, static_cast<int>(left));
    }
  }

  // The button numbers of the next presses, up to and including a press of
  // the button last (or fewer when the events stop coming).
  std::vector<unsigned> PressesUntil(unsigned last) {
    std::vector<unsigned> buttons;
    while (auto event = Next({ButtonPress})) {
      buttons.push_back(event->xbutton.button);
      if (event->xbutton.button == last) break;
    }
    return buttons;
  }

  // Where the pointer is on the root window.
  Pixel Pointer() const {
    Window root = 0;
    Window child = 0;
    int x = 0;
    int y = 0;
    int win_x = 0;
    int win_y = 0;
    unsigned mask = 0;
    XQueryPointer(Get(), DefaultRootWindow(Get()), &root, &child, &x, &y, &win_x, &win_y, &mask);
    return {x, y};
  }

  // Where the pointer is once it has reached want, or at the time limit. The
  // injector's requests travel on another connection, so they may reach the
  // server after a question asked here.
  Pixel PointerOnceAt(Pixel want) const {
    const auto deadline = Clock::now() + kEventLimit;
    Pixel at = Pointer();
    while (at != want && Clock::now() < deadline) {
      std::this_thread::sleep_for(1ms);
      at = Pointer();
    }
    return at;
  }

 private:
  std::unique_ptr<Display, Closer> display_;
  Window window_;
};

class InjectorX11Test : public capture::testing::X11Test {
 protected:
  void SetUp() override {
    X11Test::SetUp();
    if (HasFatalFailure()) return;
    auto injector = OpenX11(DisplayName().c_str());
    ASSERT_TRUE(injector) << injector.error().Message();
    state_ = std::make_unique<State>(std::move(*injector));
  }

  void TearDown() override {
    state_.reset();
    X11Test::TearDown();
  }

  State& state() { return *state_; }

  // A window at (x, y) with the pointer in its middle and the keyboard focus.
  std::unique_ptr<Watcher> WatchedWindow(int x, int y, int width, int height) {
    auto watcher = Watcher::Open(DisplayName(), x, y, width, height);
    if (!watcher) {
      ADD_FAILURE() << "cannot open the display";
      return nullptr;
    }
    auto monitors = capture::Monitors();
    if (!monitors) {
      ADD_FAILURE() << monitors.error().Message();
      return nullptr;
    }
    const capture::Monitor& screen = monitors->front();
    const Absolute at = MapToVirtual(screen, (x + width / 2 + 0.5) / screen.W,
                                     (y + height / 2 + 0.5) / screen.H, Bounds(*monitors));
    state().MoveTo(at.X, at.Y);
    return watcher;
  }

 private:
  std::unique_ptr<State> state_;
};

TEST_F(InjectorX11Test, AMappedPositionLandsOnItsPixelOnEveryMonitor) {
  // Two monitors that leave part of the screen out, so the desktop (their
  // union) is smaller than the root window and starts away from its corner.
  Paint().SetMonitor("LEFT", 100, 50, 400, 700, false, false);
  Paint().SetMonitor("RIGHT", 500, 100, 700, 600, true, true);
  auto monitors = capture::Monitors();
  ASSERT_TRUE(monitors) << monitors.error().Message();
  ASSERT_EQ(monitors->size(), 2U);
  const Rect desktop = Bounds(*monitors);
  ASSERT_EQ(desktop, (Rect{{100, 50}, {1200, 750}}));
  auto watcher = Watcher::Open(DisplayName(), 0, 0, 1, 1);
  ASSERT_TRUE(watcher);

  // The pixel that the session takes a position for: the monitor's edge plus
  // floor(size * fraction), limited to the monitor.
  const auto pixelOf = [](int start, int size, double fraction) {
    const double offset = std::isnan(fraction) ? 0 : std::floor(size * fraction);
    return start + static_cast<int>(std::clamp(offset, 0.0, size - 1.0));
  };
  int misses = 0;
  for (const capture::Monitor& m : *monitors) {
    std::vector<std::pair<double, double>> positions = {
        {0, 0}, {0.5, 0.5}, {1, 1}, {0.999, 0.001}, {-0.5, 1.7}, {std::nan(""), 2}};
    for (int p = 0; p < m.W; p += 37) {
      positions.emplace_back((p + 0.5) / m.W, (p % m.H + 0.5) / m.H);
    }
    for (const auto& [x, y] : positions) {
      const Pixel want{pixelOf(m.X, m.W, x), pixelOf(m.Y, m.H, y)};
      const Absolute at = MapToVirtual(m, x, y, desktop);
      state().MoveTo(at.X, at.Y);
      const Pixel landed = watcher->PointerOnceAt(want);
      EXPECT_EQ(landed, want) << "monitor at " << m.X << "," << m.Y << " position " << x << "," << y
                              << " absolute " << at.X << "," << at.Y;
      // Each miss waits out the time limit; a few show the fault.
      if (landed != want && ++misses == 3) return;
    }
  }
}

TEST_F(InjectorX11Test, ButtonsReachTheWindowUnderThePointer) {
  auto watcher = WatchedWindow(200, 150, 300, 200);
  ASSERT_TRUE(watcher);
  struct Case {
    std::int64_t button;
    unsigned x_button;
  };
  for (const Case& c : {Case{0, 1}, Case{1, 2}, Case{2, 3}}) {
    state().Button(c.button, true);
    state().Button(c.button, false);
    for (int type : {ButtonPress, ButtonRelease}) {
      auto event = watcher->Next({ButtonPress, ButtonRelease});
      ASSERT_TRUE(event) << "button " << c.button << ": no event";
      EXPECT_EQ(event->type, type) << "button " << c.button;
      EXPECT_EQ(event->xbutton.button, c.x_button) << "button " << c.button;
      EXPECT_EQ((Pixel{event->xbutton.x, event->xbutton.y}), (Pixel{150, 100}));
    }
  }
}

TEST_F(InjectorX11Test, TheWheelClicksOncePerNotchAndKeepsTheRest) {
  auto watcher = WatchedWindow(200, 150, 300, 200);
  ASSERT_TRUE(watcher);
  state().Wheel(60);
  state().Wheel(60);    // one notch away: button 4
  state().Wheel(-300);  // two notches towards, 60 left over
  state().Wheel(-30);
  state().Wheel(-30);  // the third
  state().Wheel(119);  // not yet a notch
  state().Button(0, true);
  state().Button(0, false);
  EXPECT_EQ(watcher->PressesUntil(1), (std::vector<unsigned>{4, 5, 5, 5, 1}));

  // A huge turn makes kMaxWheelClicks clicks and drops the clicks beyond; what
  // is left below a notch still counts.
  state().Wheel(-119);  // back to nothing
  state().Wheel(kWheelNotch * (kMaxWheelClicks + 50) + 60);
  state().Wheel(60);
  state().Button(0, true);
  state().Button(0, false);
  std::vector<unsigned> want(kMaxWheelClicks + 1, 4);
  want.push_back(1);
  EXPECT_EQ(watcher->PressesUntil(1), want);
}

// Whether one of the first keysyms of the event's keycode is want (a keypad
// digit, for one, is the second keysym of its key).
bool typed(const XEvent& event, KeySym want) {
  XKeyEvent key = event.xkey;
  for (int index = 0; index < 4; ++index) {
    if (XLookupKeysym(&key, index) == want) return true;
  }
  return false;
}

TEST_F(InjectorX11Test, KeysArriveAsTheirKeysyms) {
  auto watcher = WatchedWindow(200, 150, 300, 200);
  ASSERT_TRUE(watcher);
  struct Case {
    std::uint16_t vk;
    KeySym keysym;
  };
  const Case cases[] = {
      {0x41, XK_a},           {0x5A, XK_z},           {0x30, XK_0},
      {0x39, XK_9},           {0x70, XK_F1},          {0x7B, XK_F12},
      {0x0D, XK_Return},      {0x08, XK_BackSpace},   {0x09, XK_Tab},
      {0x1B, XK_Escape},      {0x20, XK_space},       {0x2E, XK_Delete},
      {0x2D, XK_Insert},      {0x21, XK_Prior},       {0x22, XK_Next},
      {0x23, XK_End},         {0x24, XK_Home},        {0x25, XK_Left},
      {0x28, XK_Down},        {0x0C, XK_KP_Begin},    {0x60, XK_KP_0},
      {0x69, XK_KP_9},        {0x6A, XK_KP_Multiply}, {0x6B, XK_KP_Add},
      {0x6D, XK_KP_Subtract}, {0x6E, XK_KP_Decimal},  {0x6F, XK_KP_Divide},
      {0x10, XK_Shift_L},     {0x11, XK_Control_L},   {0x12, XK_Alt_L},
      {0xA1, XK_Shift_R},     {0xA3, XK_Control_R},   {0xA5, XK_Alt_R},
      {0x5B, XK_Super_L},     {0x5C, XK_Super_R},     {0x5D, XK_Menu},
      {0x14, XK_Caps_Lock},   {0x90, XK_Num_Lock},    {0x91, XK_Scroll_Lock},
      {0x13, XK_Pause},       {0x2C, XK_Print},       {0xBA, XK_semicolon},
      {0xBB, XK_equal},       {0xBC, XK_comma},       {0xBD, XK_minus},
      {0xBE, XK_period},      {0xBF, XK_slash},       {0xC0, XK_grave},
      {0xDB, XK_bracketleft}, {0xDC, XK_backslash},   {0xDD, XK_bracketright},
      {0xDE, XK_apostrophe},  {0xE2, XK_less},
  };
  for (const Case& c : cases) {
    state().Key(c.vk, true);
    state().Key(c.vk, false);
    for (int type : {KeyPress, KeyRelease}) {
      auto event = watcher->Next({KeyPress, KeyRelease});
      ASSERT_TRUE(event) << "vk " << c.vk << ": no event";
      EXPECT_EQ(event->type, type) << "vk " << c.vk;
      EXPECT_TRUE(typed(*event, c.keysym))
          << "vk " << c.vk << " arrived as " << XKeysymToString(XLookupKeysym(&event->xkey, 0))
          << ", not " << XKeysymToString(c.keysym);
    }
  }

  // Keys without a keysym, or whose keysym this keymap lacks (F13), send
  // nothing: the next key to arrive is B.
  for (const std::uint16_t vk : {std::uint16_t{0x07}, std::uint16_t{0x7C}, std::uint16_t{0xFF}}) {
    state().Key(vk, true);
    state().Key(vk, false);
  }
  state().Key(0x42, true);
  auto event = watcher->Next({KeyPress, KeyRelease});
  ASSERT_TRUE(event);
  EXPECT_EQ(event->type, KeyPress);
  EXPECT_TRUE(typed(*event, XK_b));
}

TEST_F(InjectorX11Test, AKeyIsReleasedWhereItWentDownAfterAKeymapChange) {
  auto watcher = WatchedWindow(200, 150, 300, 200);
  ASSERT_TRUE(watcher);
  Display* display = watcher->Get();
  const KeyCode old_a = XKeysymToKeycode(display, XK_a);
  ASSERT_NE(old_a, 0);
  // A keycode with no keysym, for the new home of A.
  int min = 0;
  int max = 0;
  XDisplayKeycodes(display, &min, &max);
  int per = 0;
  KeySym* map = XGetKeyboardMapping(display, static_cast<KeyCode>(min), max - min + 1, &per);
  ASSERT_NE(map, nullptr);
  KeyCode new_a = 0;
  for (int code = max; code >= min && new_a == 0; --code) {
    const KeySym* syms = map + (code - min) * per;
    if (std::all_of(syms, syms + per, [](KeySym s) { return s == NoSymbol; })) {
      new_a = static_cast<KeyCode>(code);
    }
  }
  XFree(map);
  ASSERT_NE(new_a, 0) << "no free keycode";

  state().Key(0x41, true);
  auto down = watcher->Next({KeyPress, KeyRelease});
  ASSERT_TRUE(down);
  EXPECT_EQ(down->xkey.keycode, old_a);

  // A moves to the free keycode; its old key types F20 now.
  KeySym f20 = XK_F20;
  KeySym a = XK_a;
  XChangeKeyboardMapping(display, old_a, 1, &f20, 1);
  XChangeKeyboardMapping(display, new_a, 1, &a, 1);
  XSync(display, False);

  state().Key(0x41, false);
  auto up = watcher->Next({KeyPress, KeyRelease});
  ASSERT_TRUE(up);
  EXPECT_EQ(up->type, KeyRelease);
  EXPECT_EQ(up->xkey.keycode, old_a) << "released elsewhere than pressed";

  // The next press follows the new keymap.
  state().Key(0x41, true);
  state().Key(0x41, false);
  for (int type : {KeyPress, KeyRelease}) {
    auto event = watcher->Next({KeyPress, KeyRelease});
    ASSERT_TRUE(event);
    EXPECT_EQ(event->type, type);
    EXPECT_EQ(event->xkey.keycode, new_a);
  }
}

TEST_F(InjectorX11Test, CallsFromSeveralThreadsAllArriveAndLeaveNothingPressed) {
  auto watcher = WatchedWindow(0, 0, 1280, 800);  // the whole screen: every event reaches it
  ASSERT_TRUE(watcher);
  constexpr int kRounds = 50;
  const std::uint16_t keys[] = {0x41, 0x42, 0x43, 0x44};  // one key per thread
  {
    std::vector<std::jthread> threads;
    for (std::uint16_t vk : keys) {
      threads.emplace_back([this, vk] {
        for (int i = 0; i < kRounds; ++i) {
          state().Key(vk, true);
          state().MoveTo(vk * 500 + i * 100, i * 1000);
          state().Wheel(kWheelNotch / 2);
          state().Key(vk, false);
        }
      });
    }
  }
  state().ReleaseAll();

  // Every press and release, and one wheel click per two half notches, from
  // whichever thread they came.
  constexpr int kEvents = std::size(keys) * kRounds;
  int presses = 0;
  int releases = 0;
  int clicks = 0;
  while (presses < kEvents || releases < kEvents || clicks < kEvents / 2) {
    auto event = watcher->Next({KeyPress, KeyRelease, ButtonPress});
    if (!event) break;
    if (event->type == KeyPress) ++presses;
    if (event->type == KeyRelease) ++releases;
    if (event->type == ButtonPress && event->xbutton.button == 4) ++clicks;
  }
  EXPECT_EQ(presses, kEvents);
  EXPECT_EQ(releases, kEvents);
  EXPECT_EQ(clicks, kEvents / 2);
  char down[32];
  XQueryKeymap(watcher->Get(), down);
  EXPECT_TRUE(std::ranges::all_of(down, [](char bits) { return bits == 0; }));
}

class InjectorX11NoXTestTest : public capture::testing::X11Test {
 protected:
  void SetUp() override { StartServer({.Extra = {"-extension", "XTEST"}}); }
};

TEST_F(InjectorX11NoXTestTest, OpeningFailsWithoutXTest) {
  auto injector = OpenX11(DisplayName().c_str());
  ASSERT_FALSE(injector);
  EXPECT_EQ(injector.error().Message(), "input: the X server has no XTEST extension");
}

// No server is needed to see that there is none.
TEST(OpenX11Test, FailsOnADisplayThatIsNotThere) {
  auto injector = OpenX11("nosuch:none");
  ASSERT_FALSE(injector);
  EXPECT_TRUE(core::Is(injector.error(), capture::ErrDesktopUnavailable))
      << injector.error().Message();
  EXPECT_TRUE(injector.error().Message().starts_with("input: ")) << injector.error().Message();
}

TEST(KeysymForTest, CoversTheRunsToTheirEnds) {
  struct Case {
    std::uint16_t vk;
    KeySym keysym;
  };
  const Case cases[] = {
      {0x41, XK_a},      {0x4D, XK_m},
      {0x5A, XK_z},      {0x30, XK_0},
      {0x39, XK_9},      {0x60, XK_KP_0},
      {0x69, XK_KP_9},   {0x70, XK_F1},
      {0x87, XK_F24},    {0x25, XK_Left},
      {0x26, XK_Up},     {0x27, XK_Right},
      {0x28, XK_Down},   {0x6C, XK_KP_Separator},
      {0xE2, XK_less},   {0x00, NoSymbol},
      {0x40, NoSymbol},  {0x5E, NoSymbol},
      {0x88, NoSymbol},  {0xFF, NoSymbol},
      {0x141, NoSymbol},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(keysymFor(c.vk), c.keysym) << c.vk;
  }
}

}  // namespace
}  // namespace ovrix::input
