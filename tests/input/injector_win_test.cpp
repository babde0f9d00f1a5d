#include "input/injector_win.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <future>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "capture/capture.h"
#include "core/winapi_win.h"
#include "input/input.h"
#include "input/map.h"
#include "ui/toolkit_win.h"
#include "window_testing_win.h"

namespace ovrix::input {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Long enough for a loaded machine; a test only waits this long when it fails.
constexpr auto kLimit = 10s;
constexpr UINT kLimitMs = 10000;
// Makes a TestWindow's window destroy itself.
constexpr UINT kEnd = WM_APP + 50;
// Makes a TestWindow's window give the keyboard focus to its child with the
// id in wParam.
constexpr UINT kFocus = WM_APP + 51;

constexpr int kButtonId = 7;
constexpr int kEditId = 8;

// A window message as its window procedure got it.
struct Message {
  UINT message = 0;
  WPARAM wParam = 0;
  LPARAM lParam = 0;

  friend bool operator==(const Message&, const Message&) = default;
  friend std::ostream& operator<<(std::ostream& out, const Message& m) {
    return out << "{0x" << std::hex << m.message << ", 0x" << m.wParam << ", 0x" << m.lParam
               << std::dec << "}";
  }
};

// The input messages a window got, collected on its thread and read on the
// test's.
class Inbox {
 public:
  void Add(Message m) {
    {
      std::lock_guard lock(mu_);
      messages_.push_back(m);
    }
    arrived_.notify_all();
  }

  // Takes the first count messages once they are there, or what is there at
  // the time limit.
  std::vector<Message> Take(std::size_t count) {
    std::unique_lock lock(mu_);
    arrived_.wait_for(lock, kLimit, [&] { return messages_.size() >= count; });
    const auto end =
        messages_.begin() + static_cast<std::ptrdiff_t>(std::min(count, messages_.size()));
    std::vector<Message> taken(messages_.begin(), end);
    messages_.erase(messages_.begin(), end);
    return taken;
  }

  // Every message not yet taken.
  std::vector<Message> Rest() {
    std::lock_guard lock(mu_);
    return std::exchange(messages_, {});
  }

 private:
  std::mutex mu_;
  std::condition_variable arrived_;
  std::vector<Message> messages_;  // guarded by mu_
};

bool IsInputMessage(UINT message) {
  switch (message) {
    case WM_COMMAND:
    case WM_KEYDOWN:
    case WM_KEYUP:
    case WM_SYSKEYDOWN:
    case WM_SYSKEYUP:
    case WM_LBUTTONDOWN:
    case WM_LBUTTONUP:
    case WM_MBUTTONDOWN:
    case WM_MBUTTONUP:
    case WM_RBUTTONDOWN:
    case WM_RBUTTONUP:
    case WM_MOUSEWHEEL:
      return true;
    default:
      return false;
  }
}

// A borderless window made by the toolkit on a thread of its own, with its
// message loop, as the agent runs its windows. Its input messages (and
// WM_COMMAND) go into inbox().
class TestWindow {
 public:
  // build runs on the window's thread between newWindow and the loop.
  TestWindow(RECT at, std::function<void(ui::window&)> build) {
    ui::windowSpec spec{.style = WS_POPUP,
                        .title = "input",
                        .x = at.left,
                        .y = at.top,
                        .width = at.right - at.left,
                        .height = at.bottom - at.top,
                        .onMessage = [this](ui::window& w, UINT message, WPARAM wParam,
                                            LPARAM lParam) -> std::optional<LRESULT> {
                          if (message == kEnd) {
                            w.destroy();
                            return 0;
                          }
                          if (message == kFocus) {
                            SetFocus(GetDlgItem(w.hwnd(), static_cast<int>(wParam)));
                            return 0;
                          }
                          if (IsInputMessage(message)) inbox_.Add({message, wParam, lParam});
                          return std::nullopt;
                        }};
    std::promise<core::Result<HWND>> made;
    made_ = made.get_future();
    thread_ = std::thread(
        [spec = std::move(spec), build = std::move(build), made = std::move(made)]() mutable {
          auto w = ui::newWindow(std::move(spec));
          if (!w) {
            made.set_value(core::Fail(w.error()));
            return;
          }
          if (build) build(**w);
          (*w)->show();
          made.set_value((*w)->hwnd());
          (*w)->messageLoop(false);
        });
  }

  ~TestWindow() {
    if (hwnd_ != nullptr) PostMessageW(hwnd_, kEnd, 0, 0);
    thread_.join();
  }

  // The window once made; null (and a test failure) when it could not be.
  HWND Get() {
    if (hwnd_ == nullptr && made_.valid()) {
      if (made_.wait_for(kLimit) != std::future_status::ready) {
        ADD_FAILURE() << "the window was not made in time";
        return nullptr;
      }
      auto made = made_.get();
      if (!made) {
        ADD_FAILURE() << made.error().Message();
        return nullptr;
      }
      hwnd_ = *made;
      // Once the window's loop has handled what its arrival brought (under
      // Wine, the X server's report of where the pointer was when the window
      // appeared, which moves the pointer back there), the pointer stays
      // where the test puts it.
      DWORD_PTR ignored = 0;
      if (SendMessageTimeoutW(hwnd_, WM_NULL, 0, 0, SMTO_NORMAL, kLimitMs, &ignored) == 0)
        ADD_FAILURE() << "the window's loop did not answer in time";
    }
    return hwnd_;
  }

  Inbox& inbox() { return inbox_; }

 private:
  Inbox inbox_;
  std::future<core::Result<HWND>> made_;
  HWND hwnd_ = nullptr;
  std::thread thread_;
};

using ui::testing::Send;
using ui::testing::TextOf;

POINT CentreOf(HWND hwnd) {
  RECT rect{};
  EXPECT_NE(GetWindowRect(hwnd, &rect), 0);
  return {(rect.left + rect.right) / 2, (rect.top + rect.bottom) / 2};
}

LPARAM ClientPoint(HWND hwnd, POINT screen) {
  EXPECT_NE(ScreenToClient(hwnd, &screen), 0);
  return MAKELPARAM(screen.x, screen.y);
}

POINT CursorOnceAt(POINT want) {
  const auto deadline = Clock::now() + kLimit;
  POINT at{};
  while (GetCursorPos(&at) != 0 && (at.x != want.x || at.y != want.y) && Clock::now() < deadline)
    std::this_thread::sleep_for(1ms);
  return at;
}

class InjectorWinTest : public ::testing::Test {
 protected:
  void SetUp() override { state_ = std::make_unique<State>(NewSendInput()); }
  // Nothing stays held down for the tests that come after.
  void TearDown() override { state_->ReleaseAll(); }

  State& state() { return *state_; }

  // Moves the pointer through State to a pixel of the virtual desktop as the
  // session does with a position in the streamed picture: the middle of the
  // pixel as a fraction of the monitor it lies on, mapped with MapToVirtual
  // over the bounds of all monitors.
  void PointAt(POINT pixel) {
    auto monitors = capture::Monitors();
    ASSERT_TRUE(monitors) << monitors.error().Message();
    const capture::Monitor* on = nullptr;
    for (const capture::Monitor& m : *monitors) {
      if (pixel.x >= m.X && pixel.x < m.X + m.W && pixel.y >= m.Y && pixel.y < m.Y + m.H) on = &m;
    }
    ASSERT_NE(on, nullptr) << "no monitor holds " << pixel.x << ", " << pixel.y;
    const Absolute to = MapToVirtual(*on, (pixel.x - on->X + 0.5) / on->W,
                                     (pixel.y - on->Y + 0.5) / on->H, Bounds(*monitors));
    state().MoveTo(to.X, to.Y);
    const POINT at = CursorOnceAt(pixel);
    ASSERT_EQ(at.x, pixel.x);
    ASSERT_EQ(at.y, pixel.y);
  }

 private:
  std::unique_ptr<State> state_;
};

TEST(InjectorWinRecordTest, RecordsAreCopiedFieldByField) {
  const mouseInput mouse{
      .dx = -5, .dy = 70000, .data = 0xFFFFFF88, .flags = 0xC001, .time = 9, .extra = 11};
  const INPUT m = inputOf(mouse);
  EXPECT_EQ(m.type, DWORD{INPUT_MOUSE});
  EXPECT_EQ(m.mi.dx, -5);
  EXPECT_EQ(m.mi.dy, 70000);
  EXPECT_EQ(m.mi.mouseData, 0xFFFFFF88u);
  EXPECT_EQ(m.mi.dwFlags, 0xC001u);
  EXPECT_EQ(m.mi.time, 9u);
  EXPECT_EQ(m.mi.dwExtraInfo, 11u);

  const keyInput key{.vk = 46, .scan = 3, .flags = kKeyExtended | kKeyUp, .time = 4, .extra = 5};
  const INPUT k = inputOf(key);
  EXPECT_EQ(k.type, DWORD{INPUT_KEYBOARD});
  EXPECT_EQ(k.ki.wVk, 46);
  EXPECT_EQ(k.ki.wScan, 3);
  EXPECT_EQ(k.ki.dwFlags, DWORD{KEYEVENTF_EXTENDEDKEY | KEYEVENTF_KEYUP});
  EXPECT_EQ(k.ki.time, 4u);
  EXPECT_EQ(k.ki.dwExtraInfo, 5u);
}

TEST_F(InjectorWinTest, ClicksAButtonAtItsCentre) {
  HWND button = nullptr;
  TestWindow window({100, 120, 500, 420}, [&button](ui::window& w) {
    button = w.addChild(ui::kButtonClass, "Allow", BS_PUSHBUTTON, kButtonId, 40, 60, 160, 50);
  });
  const HWND hwnd = window.Get();
  ASSERT_NE(hwnd, nullptr);
  ASSERT_NE(button, nullptr);

  ASSERT_NO_FATAL_FAILURE(PointAt(CentreOf(button)));
  state().Button(0, true);
  state().Button(0, false);

  const std::vector<Message> got = window.inbox().Take(1);
  ASSERT_EQ(got.size(), 1u) << "no BN_CLICKED in time";
  EXPECT_EQ(got[0].message, UINT{WM_COMMAND});
  EXPECT_EQ(got[0].wParam, MAKEWPARAM(kButtonId, BN_CLICKED));
  EXPECT_EQ(got[0].lParam, reinterpret_cast<LPARAM>(button));
}

TEST_F(InjectorWinTest, EachButtonAndTheWheelReachTheWindowUnderThePointer) {
  TestWindow window({300, 200, 700, 500}, nullptr);
  const HWND hwnd = window.Get();
  ASSERT_NE(hwnd, nullptr);
  const POINT pixel{411, 287};
  ASSERT_NO_FATAL_FAILURE(PointAt(pixel));
  const LPARAM client = ClientPoint(hwnd, pixel);
  const LPARAM screen = MAKELPARAM(pixel.x, pixel.y);

  struct Case {
    int button;
    UINT down;
    UINT up;
    WPARAM held;  // the button's MK_ flag while it is down
  };
  for (const Case c : {Case{0, WM_LBUTTONDOWN, WM_LBUTTONUP, MK_LBUTTON},
                       Case{1, WM_MBUTTONDOWN, WM_MBUTTONUP, MK_MBUTTON},
                       Case{2, WM_RBUTTONDOWN, WM_RBUTTONUP, MK_RBUTTON}}) {
    state().Button(c.button, true);
    state().Button(c.button, false);
    const std::vector<Message> want = {{c.down, c.held, client}, {c.up, 0, client}};
    EXPECT_EQ(window.inbox().Take(2), want) << "button " << c.button;
  }

  // The wheel's movement arrives unscaled, in either direction.
  for (const std::int32_t delta : {120, -240, 30}) {
    state().Wheel(delta);
    const std::vector<Message> want = {
        {WM_MOUSEWHEEL, MAKEWPARAM(0, static_cast<WORD>(static_cast<SHORT>(delta))), screen}};
    EXPECT_EQ(window.inbox().Take(1), want) << "wheel " << delta;
  }
  EXPECT_TRUE(window.inbox().Rest().empty());
}

// Bits of a key message's lParam.
constexpr LPARAM kExtendedBit = LPARAM{1} << 24;
constexpr LPARAM kPreviousDownBit = LPARAM{1} << 30;
constexpr LPARAM kReleasedBit = LPARAM{1} << 31;

// What matters of a key message: which message, which key, and the extended,
// previous-state and transition bits of its lParam.
Message KeyPart(const Message& m) {
  return {m.message, m.wParam, m.lParam & (kExtendedBit | kPreviousDownBit | kReleasedBit)};
}

std::vector<Message> KeyParts(const std::vector<Message>& messages) {
  std::vector<Message> parts;
  for (const Message& m : messages)
    parts.push_back(KeyPart(m));
  return parts;
}

TEST_F(InjectorWinTest, KeysArriveWithTheExtendedFlagWhereTheyNeedIt) {
  TestWindow window({100, 100, 400, 300}, nullptr);
  const HWND hwnd = window.Get();
  ASSERT_NE(hwnd, nullptr);

  struct Case {
    std::uint16_t vk;
    bool extended;
  };
  // A, Delete, Left arrow, keypad Divide, Control, F5.
  for (const Case c : {Case{0x41, false}, Case{0x2E, true}, Case{0x25, true}, Case{0x6F, true},
                       Case{0x11, false}, Case{0x74, false}}) {
    state().Key(c.vk, true);
    state().Key(c.vk, false);
    const LPARAM ext = c.extended ? kExtendedBit : 0;
    const std::vector<Message> want = {{WM_KEYDOWN, c.vk, ext},
                                       {WM_KEYUP, c.vk, ext | kPreviousDownBit | kReleasedBit}};
    EXPECT_EQ(KeyParts(window.inbox().Take(2)), want) << "key " << c.vk;
  }
  EXPECT_TRUE(window.inbox().Rest().empty());
}

TEST_F(InjectorWinTest, ReleaseAllLetsGoOfKeysAndThenButtons) {
  TestWindow window({300, 200, 700, 500}, nullptr);
  const HWND hwnd = window.Get();
  ASSERT_NE(hwnd, nullptr);
  const POINT pixel{500, 350};
  ASSERT_NO_FATAL_FAILURE(PointAt(pixel));
  const LPARAM client = ClientPoint(hwnd, pixel);

  state().Key(0x11, true);  // Control
  state().Key(0x27, true);  // Right arrow
  state().Button(0, true);
  // Control is held through the Right arrow's press and the click. Only the
  // button bits of the click's wParam are compared: Wine sets its Shift,
  // Control and Alt state to the X server's keymap whenever X focus arrives
  // at one of its windows, and the X server never saw Control go down, so
  // MK_CONTROL depends on whether the new window's focus landed before or
  // after the click.
  const std::vector<Message> pressed = {{WM_KEYDOWN, 0x11, 0},
                                        {WM_KEYDOWN, 0x27, kExtendedBit},
                                        {WM_LBUTTONDOWN, MK_LBUTTON, client}};
  std::vector<Message> got = window.inbox().Take(3);
  ASSERT_EQ(got.size(), 3u);
  got[0] = KeyPart(got[0]);
  got[1] = KeyPart(got[1]);
  got[2].wParam &= MK_LBUTTON | MK_MBUTTON | MK_RBUTTON;
  EXPECT_EQ(got, pressed);

  state().ReleaseAll();
  const std::vector<Message> released = {
      {WM_KEYUP, 0x11, kPreviousDownBit | kReleasedBit},
      {WM_KEYUP, 0x27, kExtendedBit | kPreviousDownBit | kReleasedBit},
      {WM_LBUTTONUP, 0, client}};
  got = window.inbox().Take(3);
  ASSERT_EQ(got.size(), 3u);
  got[0] = KeyPart(got[0]);
  got[1] = KeyPart(got[1]);
  EXPECT_EQ(got, released);

  state().ReleaseAll();  // nothing is held any more: nothing is sent
  state().Key(0x41, true);
  state().Key(0x41, false);
  got = window.inbox().Take(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(KeyPart(got[0]), (Message{WM_KEYDOWN, 0x41, 0}));
}

TEST_F(InjectorWinTest, TypesALetterIntoTheFocusedEditControl) {
  HWND edit = nullptr;
  TestWindow window({100, 100, 500, 300}, [&edit](ui::window& w) {
    edit = w.addChild(L"EDIT", "", WS_BORDER | ES_AUTOHSCROLL, kEditId, 20, 20, 300, 30);
  });
  const HWND hwnd = window.Get();
  ASSERT_NE(hwnd, nullptr);
  ASSERT_NE(edit, nullptr);
  Send(hwnd, kFocus, kEditId);

  state().Key(0x41, true);
  state().Key(0x41, false);

  const auto deadline = Clock::now() + kLimit;
  std::string text = TextOf(edit);
  while (text.empty() && Clock::now() < deadline) {
    std::this_thread::sleep_for(1ms);
    text = TextOf(edit);
  }
  EXPECT_EQ(text, "a");
}

}  // namespace
}  // namespace ovrix::input
