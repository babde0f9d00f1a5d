/*
 * Runs the indicator bar as real Win32 windows on the desktop and checks its layout, focus, text
 * and ways of ending. Each test builds a Bar, which starts the view with callbacks that record
 * what it reports. Up waits for the start report before it looks for the window, since the bar
 * comes up on another thread. The tests then read and message that window from their own thread
 * and wait, with a limit, on what the callbacks set. Several also capture the log, to tell a bar
 * that was closed from one that stopped by itself.
 */
#include "ui/indicator_win.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "core/log.h"
#include "core/signal.h"
#include "core/winapi_win.h"
#include "ui/layout.h"
#include "ui/toolkit_win.h"
#include "window_testing_win.h"

namespace ovrix::ui {
namespace {

using namespace std::chrono_literals;

constexpr auto kLimit = 10s;
// The same ten seconds as kLimit, for SendMessageTimeoutW, which takes a plain count of
// milliseconds; change both together.
constexpr UINT kLimitMs = 10000;
// Must equal the control id the bar gives its End button, or GetDlgItem finds nothing.
constexpr int kEndId = 201;
// Must match the logged text. If the wording drifted, the tests that expect its absence would
// still pass; only ABarThatStopsUnaskedReportsIt would notice.
constexpr char kUnasked[] = "indicator stopped unasked, ending the session";

using testing::CapturedLog;
using testing::TextOf;

// The top-level window of this process with the agent's class, the title
// "OVRIX Connect" and style, or null.
HWND FindOurs(DWORD exStyle) {
  struct Search {
    DWORD exStyle;
    HWND found = nullptr;
  } search{exStyle};
  EnumWindows(
      [](HWND hwnd, LPARAM param) -> BOOL {
        auto* s = reinterpret_cast<Search*>(param);
        DWORD pid = 0;
        GetWindowThreadProcessId(hwnd, &pid);
        wchar_t name[64] = {};
        GetClassNameW(hwnd, name, 64);
        const auto style = static_cast<DWORD>(GetWindowLongPtrW(hwnd, GWL_EXSTYLE));
        // The bits asked for must all be set, and others may be too. The process id keeps out a
        // window of another running program with the same class and title.
        if (pid == GetCurrentProcessId() && std::wstring_view(name) == kWindowClass &&
            TextOf(hwnd) == "OVRIX Connect" && (style & s->exStyle) == s->exStyle) {
          s->found = hwnd;
          return FALSE;
        }
        return TRUE;
      },
      reinterpret_cast<LPARAM>(&search));
  return search.found;
}

// Whether pred holds within kLimit. For what a window does by its own timer,
// which no message of the test's can wait for.
bool Eventually(const std::function<bool()>& pred) {
  // The predicate is asked before the clock is read, so it gets at least one try.
  const auto deadline = std::chrono::steady_clock::now() + kLimit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// A bar with what it reported.
class Bar {
 public:
  // The callbacks hold this, so a Bar can't be copied and must live until the view has finished
  // with them.
  explicit Bar(std::string technician, int dpi = 0) {
    view_ = StartIndicatorAt(
        dpi, technician, [this] { ended_.Set(); }, [this] { failed_.Set(); },
        [this](bool up) { started_.set_value(up); });
  }
  Bar(const Bar&) = delete;
  Bar& operator=(const Bar&) = delete;
  // Waits for the window to go, because the callbacks write to members that are destroyed next. A
  // test may have called Close already, so this can be the second call on the same view.
  ~Bar() {
    if (view_) {
      view_->Close();
      EXPECT_TRUE(view_->WaitGone(kLimit));
    }
  }

  // The bar's window once it reported that it is up; null (and a test
  // failure) otherwise.
  HWND Up() {
    if (!view_) {
      ADD_FAILURE() << "no bar";
      return nullptr;
    }
    // A promise gives its future only once, so a second call of Up on the same Bar would throw.
    auto started = started_.get_future();
    if (started.wait_for(kLimit) != std::future_status::ready || !started.get()) {
      ADD_FAILURE() << "the bar did not come up";
      return nullptr;
    }
    HWND hwnd = FindOurs(WS_EX_NOACTIVATE);
    EXPECT_NE(hwnd, nullptr);
    return hwnd;
  }

  IndicatorView& view() { return *view_; }
  core::Signal& ended() { return ended_; }
  core::Signal& failed() { return failed_; }

 private:
  std::shared_ptr<IndicatorView> view_;
  std::promise<bool> started_;
  core::Signal ended_;
  core::Signal failed_;
};

// A rectangle of a window of the bar in the bar's client coordinates.
RECT ClientRectOf(HWND child, HWND parent) {
  RECT rect{};
  GetWindowRect(child, &rect);
  // A RECT is laid out as two POINTs, so both corners are converted in one call; the null source
  // window stands for screen coordinates.
  MapWindowPoints(nullptr, parent, reinterpret_cast<POINT*>(&rect), 2);
  return rect;
}

TEST(IndicatorTest, HangsFromTheTopEdgeAtTheScreensDPI) {
  const int screen = GetSystemMetrics(SM_CXSCREEN);
  for (const int dpi : {96, 144}) {
    SCOPED_TRACE(::testing::Message() << dpi << " DPI on a screen " << screen << " wide");
    CapturedLog log;
    // Held by pointer so that the bar can be destroyed inside the loop, before the log is checked.
    auto bar = std::make_unique<Bar>("Ann Smith", dpi);
    const HWND hwnd = bar->Up();
    ASSERT_NE(hwnd, nullptr);

    const placement want = indicatorPlacement({0, 0, screen, 0}, dpi);
    RECT rect{};
    ASSERT_NE(GetWindowRect(hwnd, &rect), 0);
    EXPECT_EQ(rect.left, want.x);
    EXPECT_EQ(rect.top, 0);
    EXPECT_EQ(rect.right - rect.left, want.width);
    EXPECT_EQ(rect.bottom - rect.top, scaleDPI(32, dpi));
    const std::optional<session::ScreenRect> shown = bar->view().ShownRect();
    ASSERT_TRUE(shown);
    EXPECT_EQ(shown->X, rect.left);
    EXPECT_EQ(shown->Y, rect.top);
    EXPECT_EQ(shown->W, rect.right - rect.left);
    EXPECT_EQ(shown->H, rect.bottom - rect.top);

    // The controls across the bar's real width, in 96-DPI units scaled.
    const int units = want.width * 96 / dpi;
    // GW_CHILD gives the child at the top of the Z order, so this counts on the text control being
    // there and not the button.
    const HWND text = GetWindow(hwnd, GW_CHILD);
    const HWND end = GetDlgItem(hwnd, kEndId);
    ASSERT_TRUE(text && end);
    EXPECT_EQ(TextOf(text), "OVRIX Connect: Ann Smith can see and control this PC");
    EXPECT_EQ(TextOf(end), "End");
    const RECT textAt = ClientRectOf(text, hwnd);
    EXPECT_EQ(textAt.left, scaleDPI(10, dpi));
    EXPECT_EQ(textAt.right - textAt.left, scaleDPI(units - 90, dpi));
    EXPECT_EQ(textAt.bottom - textAt.top, scaleDPI(30, dpi));
    const RECT endAt = ClientRectOf(end, hwnd);
    EXPECT_EQ(endAt.left, scaleDPI(units - 72, dpi));
    EXPECT_EQ(endAt.top, scaleDPI(3, dpi));
    EXPECT_EQ(endAt.right - endAt.left, scaleDPI(64, dpi));
    EXPECT_EQ(endAt.bottom - endAt.top, scaleDPI(24, dpi));
    LOGFONTW font{};
    const auto handle = reinterpret_cast<HFONT>(SendMessageW(text, WM_GETFONT, 0, 0));
    // GetObjectW returns the number of bytes it wrote, so a full LOGFONTW shows that the handle is
    // a real font. A negative lfHeight asks for a character height, not a cell height.
    ASSERT_EQ(GetObjectW(handle, sizeof font, &font), int{sizeof font});
    EXPECT_EQ(font.lfHeight, -scaleDPI(14, dpi));

    if (dpi == 96) {
      // A picture of the bar for people to look at.
      const core::Result<std::string> saved = testing::SaveScreenshot(hwnd, "indicator");
      EXPECT_TRUE(saved) << saved.error().Message();
    }

    bar->view().Close();
    EXPECT_TRUE(bar->view().WaitGone(kLimit));
    EXPECT_EQ(IsWindow(hwnd), 0);
    bar.reset();
    EXPECT_FALSE(log.Has(kUnasked));
  }
}

// A window of the test's own, on a thread of its own, in the foreground.
class Foreground {
 public:
  Foreground() {
    std::promise<HWND> made;
    auto hwnd = made.get_future();
    // The window is made on the thread that runs its message loop, as Win32 delivers a window's
    // messages to the thread that created it. The promise moves into the thread, and a null handle
    // reports failure.
    thread_ = std::jthread([this, made = std::move(made)]() mutable {
      auto w = newWindow({.style = WS_POPUP | WS_CAPTION,
                          .title = "foreground",
                          .x = 200,
                          .y = 300,
                          .width = 300,
                          .height = 200,
                          .onClose = [](window& self) { self.destroy(); }});
      if (!w) {
        made.set_value(nullptr);
        return;
      }
      (*w)->show();
      made.set_value((*w)->hwnd());
      (*w)->messageLoop(false);
    });
    if (hwnd.wait_for(kLimit) == std::future_status::ready) hwnd_ = hwnd.get();
  }
  Foreground(const Foreground&) = delete;
  Foreground& operator=(const Foreground&) = delete;
  ~Foreground() {
    // Posted, because only the owning thread may destroy a window. The jthread member then joins,
    // so the message loop has to end or this destructor would hang.
    if (hwnd_ != nullptr) PostMessageW(hwnd_, WM_CLOSE, 0, 0);
  }
  HWND hwnd() const { return hwnd_; }

 private:
  HWND hwnd_ = nullptr;
  std::jthread thread_;
};

void ClickAt(POINT at) {
  const int wide = GetSystemMetrics(SM_CXSCREEN) - 1;
  const int high = GetSystemMetrics(SM_CYSCREEN) - 1;
  INPUT inputs[3] = {};
  for (INPUT& input : inputs) {
    input.type = INPUT_MOUSE;
    // Absolute mouse positions run from 0 to 65535 across the primary screen: on one 1920 wide, x
    // = 960 becomes 960 * 65535 / 1919 = 32784.
    input.mi.dx = at.x * 65535 / wide;
    input.mi.dy = at.y * 65535 / high;
  }
  // Only the first event moves the pointer; the press and release act where it was left.
  inputs[0].mi.dwFlags = MOUSEEVENTF_MOVE | MOUSEEVENTF_ABSOLUTE;
  inputs[1].mi.dwFlags = MOUSEEVENTF_LEFTDOWN | MOUSEEVENTF_ABSOLUTE;
  inputs[2].mi.dwFlags = MOUSEEVENTF_LEFTUP | MOUSEEVENTF_ABSOLUTE;
  ASSERT_EQ(SendInput(3, inputs, sizeof(INPUT)), 3u);
}

TEST(IndicatorTest, StaysOnTopWithoutTakingTheFocus) {
  const Foreground other;
  ASSERT_NE(other.hwnd(), nullptr);
  // The later focus checks mean something only if this window has the foreground before the bar
  // comes up.
  ASSERT_EQ(GetForegroundWindow(), other.hwnd());

  Bar bar("Ann");
  const HWND hwnd = bar.Up();
  ASSERT_NE(hwnd, nullptr);
  const auto exStyle = static_cast<DWORD>(GetWindowLongPtrW(hwnd, GWL_EXSTYLE));
  EXPECT_EQ(exStyle & (WS_EX_TOPMOST | WS_EX_TOOLWINDOW | WS_EX_NOACTIVATE),
            DWORD{WS_EX_TOPMOST | WS_EX_TOOLWINDOW | WS_EX_NOACTIVATE});
  // WS_CAPTION is WS_BORDER together with WS_DLGFRAME, so finding only WS_BORDER under this mask
  // shows that the bar has a thin border and no title bar.
  EXPECT_EQ(static_cast<DWORD>(GetWindowLongPtrW(hwnd, GWL_STYLE)) & (WS_POPUP | WS_CAPTION),
            DWORD{WS_POPUP | WS_BORDER});
  EXPECT_EQ(GetForegroundWindow(), other.hwnd()) << "coming up";

  // The person clicks End: the session hears of it; the bar stays, and the
  // foreground window keeps the focus.
  RECT end{};
  ASSERT_NE(GetWindowRect(GetDlgItem(hwnd, kEndId), &end), 0);
  ClickAt({(end.left + end.right) / 2, (end.top + end.bottom) / 2});
  EXPECT_TRUE(bar.ended().WaitFor(kLimit));
  EXPECT_NE(IsWindowVisible(hwnd), 0);
  EXPECT_EQ(GetForegroundWindow(), other.hwnd()) << "after a click on End";

  // Hidden by someone else, it is back within a second, still without the focus.
  ShowWindowAsync(hwnd, SW_HIDE);
  EXPECT_TRUE(Eventually([hwnd] { return IsWindowVisible(hwnd) != 0; }));
  EXPECT_EQ(GetForegroundWindow(), other.hwnd()) << "shown again";
}

TEST(IndicatorTest, TakesTransferLinesAndIgnoresWMCloseFromOutside) {
  CapturedLog log;
  Bar bar("Ann");
  const HWND hwnd = bar.Up();
  ASSERT_NE(hwnd, nullptr);
  const HWND text = GetWindow(hwnd, GW_CHILD);

  const std::string line = "OVRIX Connect: Ann can see and control this PC | Sending a.txt";
  bar.view().SetText(line, kLimit);
  // Read straight after SetText with no wait, so the new text must be in place when that call
  // returns.
  EXPECT_EQ(TextOf(text), line);

  DWORD_PTR ignored = 0;
  // Sent, not posted: the call returns after the window has handled WM_CLOSE, so the checks below
  // can't run too early.
  ASSERT_NE(SendMessageTimeoutW(hwnd, WM_CLOSE, 0, 0, SMTO_NORMAL, kLimitMs, &ignored), 0);
  EXPECT_NE(IsWindow(hwnd), 0) << "WM_CLOSE from outside";
  EXPECT_FALSE(bar.view().WaitGone(0ms));

  bar.view().Close();
  // A late transfer line may arrive after Close; the call must return and leave the closing
  // undisturbed.
  bar.view().SetText("after Close", kLimit);
  EXPECT_TRUE(bar.view().WaitGone(kLimit));
  EXPECT_EQ(IsWindow(hwnd), 0);
  EXPECT_FALSE(bar.view().ShownRect());
  EXPECT_FALSE(log.Has(kUnasked));
}

TEST(IndicatorTest, ABarThatStopsUnaskedReportsIt) {
  CapturedLog log;
  Bar bar("Ann");
  const HWND hwnd = bar.Up();
  ASSERT_NE(hwnd, nullptr);
  // Its message loop ends without the program having closed it.
  ASSERT_NE(PostThreadMessageW(GetWindowThreadProcessId(hwnd, nullptr), WM_QUIT, 0, 0), 0);
  EXPECT_TRUE(bar.failed().WaitFor(kLimit));
  EXPECT_TRUE(bar.view().WaitGone(kLimit));
  EXPECT_EQ(IsWindow(hwnd), 0);
  EXPECT_TRUE(log.Has(kUnasked));
}

TEST(IndicatorTest, ABarClosedBeforeItIsUpGoesQuietly) {
  CapturedLog log;
  {
    Bar bar("Ann");
    // Close comes without waiting for Up, so it can reach the bar at any point of its start.
    bar.view().Close();
    EXPECT_TRUE(bar.view().WaitGone(kLimit));
  }
  // The inner scope has destroyed the Bar by now, so a window found here would be one left behind.
  EXPECT_EQ(FindOurs(WS_EX_NOACTIVATE), nullptr);
  EXPECT_FALSE(log.Has(kUnasked));
}

}  // namespace
}  // namespace ovrix::ui
