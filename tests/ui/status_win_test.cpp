#include "ui/status_win.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <algorithm>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/signal.h"
#include "ui/instance_win.h"
#include "ui/toolkit_win.h"
#include "window_testing_win.h"

namespace ovrix::ui {
namespace {

using testing::CapturedLog;
using testing::ChildrenOf;
using testing::kLimit;
using testing::Send;
using testing::TextOf;

// The screens the window painted, in order, as its repaint hook reports them.
class Painted {
 public:
  AppWindow::RepaintHook Hook() {
    return [this](const Screen& screen) {
      {
        std::lock_guard lock(mu_);
        screens_.push_back(screen);
      }
      cv_.notify_all();
    };
  }
  // Waits at most kLimit for the count-th repaint; every one so far.
  std::vector<Screen> Wait(std::size_t count) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, kLimit, [&] { return screens_.size() >= count; });
    return screens_;
  }
  void Clear() {
    std::lock_guard lock(mu_);
    screens_.clear();
  }

 private:
  std::mutex mu_;  // guards screens_
  std::condition_variable cv_;
  std::vector<Screen> screens_;
};

// The window's controls in the order it makes them.
struct Controls {
  HWND title, label, code, hint, stat, close;
};

Controls ControlsOf(HWND hwnd) {
  const std::vector<HWND> children = ChildrenOf(hwnd);
  EXPECT_EQ(children.size(), 6u);
  if (children.size() != 6) return {};
  return {children[0], children[1], children[2], children[3], children[4], children[5]};
}

LOGFONTW FontOf(HWND control) {
  LOGFONTW font{};
  GetObjectW(reinterpret_cast<HFONT>(Send(control, WM_GETFONT)), sizeof font, &font);
  return font;
}

void Ignore(HWND, int) {}

// A window that has painted its first screen (the window asks for that
// repaint itself once it is up); by default its live changes do nothing.
std::shared_ptr<AppWindow> Open(Painted& painted, ShowCmd cmd = &Ignore) {
  auto window = AppWindow::Open(true, std::move(cmd), painted.Hook());
  EXPECT_TRUE(window) << window.error().Message();
  if (!window) return nullptr;
  const std::vector<Screen> first = painted.Wait(1);
  EXPECT_EQ(first.size(), 1u);
  EXPECT_TRUE(!first.empty() && first[0].Status == "Connecting to OVRIX");
  painted.Clear();
  return *window;
}

// Closes the window as the program does. Under Wine without a window manager
// a shown window takes about 2 s to go, as long as Close waits for it, so
// the end is awaited here.
void CloseAndWait(AppWindow& window) {
  window.Close();
  EXPECT_TRUE(window.Stopped().WaitFor(kLimit));
}

TEST(StatusWindowTest, ShowsTheCodeWithItsWarningOnlyWhileThereIsOne) {
  Painted painted;
  auto window = Open(painted);
  ASSERT_NE(window, nullptr);
  const HWND hwnd = window->Handle();
  // A second copy of the agent finds the window by its class and title.
  EXPECT_EQ(FindWindowW(kWindowClass, L"OVRIX Connect"), hwnd);
  EXPECT_EQ(GetForegroundWindow(), hwnd);
  const LONG style = GetWindowLongW(hwnd, GWL_STYLE);
  EXPECT_NE(style & WS_MINIMIZEBOX, 0);
  EXPECT_EQ(style & (WS_MAXIMIZEBOX | WS_THICKFRAME), 0) << "a fixed size, no maximise box";

  const Controls c = ControlsOf(hwnd);
  ASSERT_NE(c.close, nullptr);
  EXPECT_EQ(TextOf(c.title), "OVRIX Connect");
  EXPECT_EQ(TextOf(c.stat), "Connecting to OVRIX");
  EXPECT_EQ(TextOf(c.code), "");
  EXPECT_EQ(TextOf(c.close), "Close");
  EXPECT_EQ(GetDlgCtrlID(c.close), 301);
  EXPECT_EQ(FontOf(c.title).lfHeight, -22);
  EXPECT_EQ(FontOf(c.title).lfWeight, FW_BOLD);
  EXPECT_EQ(FontOf(c.code).lfHeight, -44);
  EXPECT_EQ(FontOf(c.code).lfWeight, FW_BOLD);
  EXPECT_EQ(FontOf(c.stat).lfHeight, -15);

  window->Show({.Code = "123 456 789", .Status = "Waiting for your technician"});
  ASSERT_EQ(painted.Wait(1).size(), 1u);
  EXPECT_EQ(TextOf(c.label), "Your code");
  EXPECT_EQ(TextOf(c.code), "123 456 789");
  EXPECT_EQ(TextOf(c.hint), "Give this code only to someone you trust.");
  EXPECT_EQ(TextOf(c.stat), "Waiting for your technician");
  auto saved = testing::SaveScreenshot(hwnd, "status");
  EXPECT_TRUE(saved) << saved.error().Message();

  const std::optional<session::ScreenRect> rect = window->ShownRect();
  ASSERT_TRUE(rect.has_value());
  EXPECT_EQ(rect->X, (GetSystemMetrics(SM_CXSCREEN) - 460) / 2);
  EXPECT_EQ(rect->Y, 200);
  EXPECT_EQ(rect->W, 460);
  EXPECT_EQ(rect->H, 340);

  window->Show({.Status = "Session ended. You can close this window."});
  ASSERT_EQ(painted.Wait(2).size(), 2u);
  EXPECT_EQ(TextOf(c.label), "");
  EXPECT_EQ(TextOf(c.code), "");
  EXPECT_EQ(TextOf(c.hint), "");
  EXPECT_EQ(TextOf(c.stat), "Session ended. You can close this window.");

  CloseAndWait(*window);
  EXPECT_EQ(IsWindow(hwnd), 0);
  EXPECT_EQ(window->Handle(), nullptr);
  EXPECT_FALSE(window->ShownRect().has_value());
}

TEST(StatusWindowTest, ManyShowsCostOneRepaintAndTheLastScreenWins) {
  // The window's thread is held inside the repaint that goes live while the
  // burst of screens arrives.
  core::Signal held;
  core::Signal release;
  Painted painted;
  auto window = Open(painted, [&](HWND, int command) {
    if (command != SW_SHOWMINNOACTIVE) return;
    held.Set();
    (void)release.WaitFor(kLimit);
  });
  ASSERT_NE(window, nullptr);
  const Controls c = ControlsOf(window->Handle());

  window->Show({.Status = "Connected", .Live = true});
  ASSERT_TRUE(held.WaitFor(kLimit));
  for (int i = 1; i <= 50; ++i) {
    window->Show({.Status = "burst " + std::to_string(i), .Live = true});
  }
  release.Set();
  std::vector<Screen> screens = painted.Wait(2);
  ASSERT_EQ(screens.size(), 2u);
  EXPECT_EQ(screens[1].Status, "burst 50");
  EXPECT_EQ(TextOf(c.stat), "burst 50");

  // Nothing else was queued: the next screen is the next repaint.
  window->Show({.Status = "after", .Live = true});
  screens = painted.Wait(3);
  ASSERT_EQ(screens.size(), 3u);
  EXPECT_EQ(screens[2].Status, "after");
  // A screen overtaken on its way to the window changes nothing.
  window->Show({.Status = "newer", .Live = true, .Seq = 9});
  window->Show({.Status = "older", .Live = true, .Seq = 8});
  screens = painted.Wait(4);
  EXPECT_EQ(screens.back().Status, "newer");
  EXPECT_EQ(TextOf(c.stat), "newer");
  CloseAndWait(*window);
}

TEST(StatusWindowTest, GoingLiveMinimisesWithoutActivatingAndTheEndShowsItAgain) {
  std::vector<int> commands;  // the window's thread only, read after a repaint
  Painted painted;
  CapturedLog log;
  auto window = Open(painted, [&commands](HWND hwnd, int command) {
    commands.push_back(command);
    LoggedShow(hwnd, command);
  });
  ASSERT_NE(window, nullptr);
  const HWND hwnd = window->Handle();

  window->Show({.Status = "Connected", .Live = true});
  ASSERT_EQ(painted.Wait(1).size(), 1u);
  EXPECT_EQ(commands, std::vector<int>{SW_SHOWMINNOACTIVE});
  EXPECT_NE(IsIconic(hwnd), 0);
  EXPECT_FALSE(window->ShownRect().has_value()) << "a minimised window covers nothing";
  // A second copy of the agent only makes the taskbar button flash now. (It
  // posts the request; sent here, it is handled before Send returns.)
  Send(hwnd, kRaiseMessage);
  EXPECT_NE(IsIconic(hwnd), 0);

  window->Show({.Status = "Connected", .Live = true});  // no change of live: no command
  window->Show({.Status = "The session has ended."});
  ASSERT_EQ(painted.Wait(2).size(), 2u);
  EXPECT_EQ(commands, (std::vector<int>{SW_SHOWMINNOACTIVE, SW_SHOWNOACTIVATE}));
  EXPECT_EQ(IsIconic(hwnd), 0);
  EXPECT_NE(IsWindowVisible(hwnd), 0);
  EXPECT_TRUE(window->ShownRect().has_value());

  const std::vector<std::string> lines = log.Lines();
  const auto logged = [&lines](const std::string& part) {
    return std::ranges::any_of(
        lines, [&part](const std::string& line) { return line.find(part) != std::string::npos; });
  };
  // A minimised window is still a visible one.
  EXPECT_TRUE(
      logged("app window: ShowWindow(7) returned 1 (was visible: true), now iconic=true "
             "visible=true\n"));
  EXPECT_TRUE(
      logged("app window: ShowWindow(4) returned 1 (was visible: true), now iconic=false "
             "visible=true\n"));

  // Idle again: a second copy brings it to the front, restored.
  ShowWindow(hwnd, SW_MINIMIZE);
  ASSERT_NE(IsIconic(hwnd), 0);
  Send(hwnd, kRaiseMessage);
  EXPECT_EQ(IsIconic(hwnd), 0);
  EXPECT_EQ(GetForegroundWindow(), hwnd);
  CloseAndWait(*window);
}

TEST(StatusWindowTest, TheFirstCloseAsksAndTheSecondDestroys) {
  struct Case {
    const char* name;
    bool button;  // the Close button rather than the caption's close
  };
  for (const Case k : {Case{"caption", false}, Case{"button", true}}) {
    SCOPED_TRACE(k.name);
    Painted painted;
    auto window = Open(painted);
    ASSERT_NE(window, nullptr);
    const HWND hwnd = window->Handle();
    const Controls c = ControlsOf(hwnd);

    Send(k.button ? c.close : hwnd, k.button ? BM_CLICK : WM_CLOSE);
    EXPECT_TRUE(window->Closed().IsSet());
    EXPECT_EQ(TextOf(c.stat), "Closing…");
    EXPECT_EQ(IsWindowEnabled(c.close), 0);
    EXPECT_NE(IsWindow(hwnd), 0) << "the window stays while the program winds down";

    window->Show({.Code = "123 456 789", .Status = "Waiting for your technician"});
    ASSERT_EQ(painted.Wait(1).size(), 1u);
    EXPECT_EQ(TextOf(c.code), "123 456 789");
    EXPECT_EQ(TextOf(c.stat), "Closing…") << "later screens leave the status line alone";

    Send(hwnd, WM_CLOSE);
    EXPECT_EQ(IsWindow(hwnd), 0);
    window->Close();  // after the window went: returns at once
    EXPECT_TRUE(window->Stopped().IsSet());
  }
}

TEST(StatusWindowTest, TheEndOfTheWindowsSessionWaitsForTheProgramToLetGo) {
  Painted painted;
  CapturedLog log;
  auto window = Open(painted);
  ASSERT_NE(window, nullptr);
  const HWND hwnd = window->Handle();

  EXPECT_EQ(Send(hwnd, WM_QUERYENDSESSION), TRUE) << "a logoff is never held up";
  EXPECT_EQ(Send(hwnd, WM_ENDSESSION, FALSE), 0);
  EXPECT_FALSE(window->Closed().IsSet()) << "a logoff that was called off changes nothing";

  DWORD_PTR answer = 1;
  LRESULT sent = 0;
  std::thread logoff([&] {
    sent =
        SendMessageTimeoutW(hwnd, WM_ENDSESSION, TRUE, 0, SMTO_NORMAL, testing::kLimitMs, &answer);
  });
  // The program learns of it as of a close by the person, and lets go.
  EXPECT_TRUE(window->Closed().WaitFor(kLimit));
  CloseAndWait(*window);
  logoff.join();
  EXPECT_NE(sent, 0);
  EXPECT_EQ(answer, 0u);
  EXPECT_EQ(IsWindow(hwnd), 0);
  for (const std::string& line : log.Lines()) {
    EXPECT_EQ(line.find("did not end in time"), std::string::npos) << line;
  }
}

}  // namespace
}  // namespace ovrix::ui
