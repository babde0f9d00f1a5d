#include "input/injector_x11.h"

#include <algorithm>
#include <cstdlib>
#include <map>
#include <mutex>
#include <span>
#include <utility>
#include <vector>

#include "capture/display_x11.h"
#include "capture/monitors_x11.h"
#include "input/map.h"
#include "input/xlib_x11.h"

namespace ovrix::input {
namespace {

// Virtual-key codes from first to last type the keysyms from keysym upwards.
struct keyRun {
  std::uint16_t first = 0;
  std::uint16_t last = 0;
  std::uint32_t keysym = 0;
};

// clang-format off
constexpr keyRun kKeys[] = {
    {0x08, 0x08, XK_BackSpace},
    {0x09, 0x09, XK_Tab},
    {0x0C, 0x0C, XK_KP_Begin},      // VK_CLEAR, the keypad's 5 without Num Lock
    {0x0D, 0x0D, XK_Return},
    {0x10, 0x10, XK_Shift_L},       // VK_SHIFT, either side
    {0x11, 0x11, XK_Control_L},     // VK_CONTROL
    {0x12, 0x12, XK_Alt_L},         // VK_MENU
    {0x13, 0x13, XK_Pause},
    {0x14, 0x14, XK_Caps_Lock},
    {0x1B, 0x1B, XK_Escape},
    {0x20, 0x20, XK_space},
    {0x21, 0x21, XK_Prior},         // Page Up
    {0x22, 0x22, XK_Next},          // Page Down
    {0x23, 0x23, XK_End},
    {0x24, 0x24, XK_Home},
    {0x25, 0x28, XK_Left},          // Left, Up, Right, Down
    {0x2A, 0x2A, XK_Print},         // VK_PRINT
    {0x2C, 0x2C, XK_Print},         // VK_SNAPSHOT, the Print Screen key
    {0x2D, 0x2D, XK_Insert},
    {0x2E, 0x2E, XK_Delete},
    {0x2F, 0x2F, XK_Help},
    {0x30, 0x39, XK_0},             // digits
    {0x41, 0x5A, XK_a},             // letters
    {0x5B, 0x5B, XK_Super_L},       // left Windows key
    {0x5C, 0x5C, XK_Super_R},       // right Windows key
    {0x5D, 0x5D, XK_Menu},          // Applications
    {0x60, 0x69, XK_KP_0},          // keypad digits
    {0x6A, 0x6A, XK_KP_Multiply},
    {0x6B, 0x6B, XK_KP_Add},
    {0x6C, 0x6C, XK_KP_Separator},
    {0x6D, 0x6D, XK_KP_Subtract},
    {0x6E, 0x6E, XK_KP_Decimal},
    {0x6F, 0x6F, XK_KP_Divide},
    {0x70, 0x87, XK_F1},            // F1 .. F24
    {0x90, 0x90, XK_Num_Lock},
    {0x91, 0x91, XK_Scroll_Lock},
    {0xA0, 0xA0, XK_Shift_L},
    {0xA1, 0xA1, XK_Shift_R},
    {0xA2, 0xA2, XK_Control_L},
    {0xA3, 0xA3, XK_Control_R},
    {0xA4, 0xA4, XK_Alt_L},
    {0xA5, 0xA5, XK_Alt_R},
    {0xBA, 0xBA, XK_semicolon},     // VK_OEM_1
    {0xBB, 0xBB, XK_equal},         // VK_OEM_PLUS
    {0xBC, 0xBC, XK_comma},         // VK_OEM_COMMA
    {0xBD, 0xBD, XK_minus},         // VK_OEM_MINUS
    {0xBE, 0xBE, XK_period},        // VK_OEM_PERIOD
    {0xBF, 0xBF, XK_slash},         // VK_OEM_2
    {0xC0, 0xC0, XK_grave},         // VK_OEM_3
    {0xDB, 0xDB, XK_bracketleft},   // VK_OEM_4
    {0xDC, 0xDC, XK_backslash},     // VK_OEM_5
    {0xDD, 0xDD, XK_bracketright},  // VK_OEM_6
    {0xDE, 0xDE, XK_apostrophe},    // VK_OEM_7
    {0xE2, 0xE2, XK_less},          // VK_OEM_102, the extra key of ISO keyboards
};
// clang-format on

// The X buttons of the button flags, in the order Windows takes the flags.
struct buttonFlag {
  std::uint32_t flag = 0;
  unsigned button = 0;
  bool down = false;
};
constexpr buttonFlag kButtons[] = {
    {kMouseLeftDown, 1, true}, {kMouseLeftUp, 1, false},    {kMouseRightDown, 3, true},
    {kMouseRightUp, 3, false}, {kMouseMiddleDown, 2, true}, {kMouseMiddleUp, 2, false},
};

constexpr unsigned kWheelAway = 4;
constexpr unsigned kWheelTowards = 5;

class x11Injector final : public Injector {
 public:
  explicit x11Injector(capture::Connection connection) : connection_(std::move(connection)) {}

  void Send(const mouseInput& input) override {
    std::lock_guard lock(mu_);
    drainEvents();
    if ((input.flags & kMouseMoveTo) == kMouseMoveTo) moveTo(input.dx, input.dy);
    for (const buttonFlag& b : kButtons) {
      if ((input.flags & b.flag) != 0) click(b.button, b.down);
    }
    if ((input.flags & kMouseWheel) != 0) wheel(wheelDelta(input));
    XFlush(connection_.Get());
  }

  void Send(const keyInput& input) override {
    std::lock_guard lock(mu_);
    drainEvents();
    const bool down = (input.flags & kKeyUp) == 0;
    KeyCode code = 0;
    if (auto it = pressed_.find(input.vk); it != pressed_.end()) {
      code = it->second;
      if (!down) pressed_.erase(it);
    } else {
      code = currentKeycode(input.vk);
      if (code == 0) return;
      if (down) pressed_.emplace(input.vk, code);
    }
    XTestFakeKeyEvent(connection_.Get(), code, down ? True : False, CurrentTime);
    XFlush(connection_.Get());
  }

 private:
  // Takes the events the server sent this connection, so they do not pile
  // up: nothing is selected, but keymap changes reach every client, and Xlib
  // refreshes its copy of the keymap from them.
  void drainEvents() {
    Display* display = connection_.Get();
    while (XPending(display) > 0) {
      XEvent event;
      XNextEvent(display, &event);
      if (event.type == MappingNotify) XRefreshKeyboardMapping(&event.xmapping);
    }
  }

  // The keycode of vk's keysym in the current keymap, or 0.
  KeyCode currentKeycode(std::uint16_t vk) {
    const std::uint32_t keysym = keysymFor(vk);
    if (keysym == NoSymbol) return 0;
    // The round trip brings in any keymap change made before this key.
    XSync(connection_.Get(), False);
    drainEvents();
    return XKeysymToKeycode(connection_.Get(), keysym);
  }

  void moveTo(std::int32_t dx, std::int32_t dy) {
    Display* display = connection_.Get();
    auto entries = capture::readMonitors(display, connection_.Root());
    if (!entries) return;
    std::vector<capture::Monitor> monitors;
    monitors.reserve(entries->size());
    for (const capture::MonitorEntry& entry : *entries)
      monitors.push_back(entry.Info);
    const Rect desktop = Bounds(monitors);
    if (desktop.Empty()) return;
    const std::int64_t x = desktop.Min.X + absoluteToPixel(dx, desktop.W());
    const std::int64_t y = desktop.Min.Y + absoluteToPixel(dy, desktop.H());
    XTestFakeMotionEvent(display, XDefaultScreen(display), static_cast<int>(x), static_cast<int>(y),
                         CurrentTime);
  }

  void click(unsigned button, bool down) {
    XTestFakeButtonEvent(connection_.Get(), button, down ? True : False, CurrentTime);
  }

  void wheel(std::int32_t delta) {
    wheel_ += delta;
    std::int64_t clicks = wheel_ / kWheelNotch;  // towards zero: the rest keeps its sign
    wheel_ -= clicks * kWheelNotch;
    const unsigned button = clicks > 0 ? kWheelAway : kWheelTowards;
    clicks = std::min<std::int64_t>(std::abs(clicks), kMaxWheelClicks);
    for (std::int64_t i = 0; i < clicks; ++i) {
      click(button, true);
      click(button, false);
    }
  }

  std::mutex mu_;
  capture::Connection connection_;            // guarded by mu_
  std::int64_t wheel_ = 0;                    // wheel movement not yet clicked; guarded by mu_
  std::map<std::uint16_t, KeyCode> pressed_;  // keycode of each key down; guarded by mu_
};

}  // namespace

std::uint32_t keysymFor(std::uint16_t vk) {
  for (const keyRun& run : kKeys) {
    if (vk >= run.first && vk <= run.last)
      return run.keysym + static_cast<std::uint32_t>(vk - run.first);
  }
  return NoSymbol;
}

core::Result<std::unique_ptr<Injector>> OpenX11(const char* display) {
  auto connection = capture::Connection::Open(display == nullptr ? "" : display);
  if (!connection) return core::Fail(core::Errorf("input: {}", connection.error()));
  int event_base = 0;
  int error_base = 0;
  int major = 0;
  int minor = 0;
  if (XTestQueryExtension(connection->Get(), &event_base, &error_base, &major, &minor) == 0) {
    return core::Fail(core::Error::New("input: the X server has no XTEST extension"));
  }
  return std::make_unique<x11Injector>(std::move(*connection));
}

}  // namespace ovrix::input
