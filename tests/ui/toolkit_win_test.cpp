/*
 * Drives real Win32 windows through the toolkit and checks what Windows itself reports about them:
 * class, position, texts, fonts and message results. Windows that need a running message loop live
 * in a WindowThread, which makes, runs and destroys them on one thread while the test talks to
 * them with sent or posted messages. A test calls Get first, since that waits for the window and
 * records the handle the destructor needs. The other tests make their window on the test's own
 * thread and need no loop, because they call it directly. The tests need a desktop, and the layout
 * checks expect it to run at 96 DPI.
 */
#include "ui/toolkit_win.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "core/log.h"
#include "core/winapi_win.h"
#include "window_testing_win.h"

namespace ovrix::ui {
namespace {

using namespace std::chrono_literals;

constexpr auto kLimit = 10s;
// Makes a WindowThread's window destroy itself.
constexpr UINT kEnd = WM_APP + 50;

// A window made by newWindow on a thread of its own, with its message loop,
// as the agent runs its windows.
class WindowThread {
 public:
  // build runs on the window's thread between newWindow and the loop.
  WindowThread(windowSpec spec, std::function<void(window&)> build) {
    // The caller's handler is moved out before the field is overwritten, then wrapped. The wrapper
    // looks for kEnd first, so a handler that takes every message can't stop the window from being
    // ended.
    auto user = std::move(spec.onMessage);
    spec.onMessage = [user](window& w, UINT message, WPARAM wParam,
                            LPARAM lParam) -> std::optional<LRESULT> {
      if (message == kEnd) {
        w.destroy();
        return 0;
      }
      return user ? user(w, message, wParam, lParam) : std::nullopt;
    };
    std::promise<core::Result<window*>> made;
    // Both futures are taken before the thread starts, because made is moved into the thread's
    // function and can't be reached from here afterwards.
    made_ = made.get_future();
    ended_ = ended_promise_.get_future();
    // Windows delivers a window's messages to the thread that created it, and only that thread may
    // destroy it. So creation, build, the loop and the reset all happen in this one function.
    thread_ = std::thread(
        [this, spec = std::move(spec), build = std::move(build), made = std::move(made)]() mutable {
          auto w = newWindow(std::move(spec));
          if (!w) {
            // Both promises are fulfilled on failure too: Get then reports the error at once, and
            // Ended turns true instead of running into its limit.
            made.set_value(core::Fail(w.error()));
            ended_promise_.set_value();
            return;
          }
          if (build) build(**w);
          (*w)->show();
          // Set after build and show, so a test that gets the pointer finds the controls in place
          // and the window shown.
          made.set_value(w->get());
          (*w)->messageLoop(true);
          w->reset();  // the window ends on its own thread
          // Comes after the reset, so once Ended is true the handle is no longer a window and the
          // tests may check IsWindow without a race.
          ended_promise_.set_value();
        });
  }

  ~WindowThread() {
    // The message is posted because the window must be destroyed by its own thread. A window that
    // a test has already ended gets no message, as its handle is no longer valid.
    if (hwnd_ != nullptr && !Ended(0ms)) PostMessageW(hwnd_, kEnd, 0, 0);
    // The thread uses members of this object, so it has to finish before they go away. Destroying
    // a std::thread that is still joinable would also terminate the process.
    thread_.join();
  }

  // The window once made; null (and a test failure) when it could not be.
  window* Get() {
    // A future gives its value once and is invalid afterwards. Later calls therefore return the
    // stored pointer, or null without a second failure if making the window failed. After a
    // timeout the future is still valid, so another call waits again.
    if (!window_ && made_.valid()) {
      if (made_.wait_for(kLimit) != std::future_status::ready) {
        ADD_FAILURE() << "the window was not made in time";
        return nullptr;
      }
      auto made = made_.get();
      if (!made) {
        ADD_FAILURE() << made.error().Message();
        return nullptr;
      }
      window_ = *made;
      hwnd_ = window_->hwnd();
    }
    return window_;
  }

  // True once the window's thread has left its message loop.
  bool Ended(std::chrono::milliseconds limit) {
    // Waiting doesn't use up the future, so this can be asked repeatedly; a limit of 0ms just
    // polls.
    return ended_.wait_for(limit) == std::future_status::ready;
  }

 private:
  std::future<core::Result<window*>> made_;
  std::promise<void> ended_promise_;
  std::future<void> ended_;
  window* window_ = nullptr;
  HWND hwnd_ = nullptr;
  std::thread thread_;
};

using testing::Send;
using testing::TextOf;

std::string ClassOf(HWND hwnd) {
  wchar_t name[256] = {};
  GetClassNameW(hwnd, name, 256);
  return core::NarrowString(name);
}

RECT RectOf(HWND hwnd) {
  RECT rect{};
  EXPECT_NE(GetWindowRect(hwnd, &rect), 0);
  return rect;
}

// A copy of what a control reports, so that checks on it need no further calls to the window's
// thread. The font is a borrowed handle, used for comparison and not to be deleted.
struct Child {
  std::string className;
  std::string text;
  int id = 0;
  HFONT font = nullptr;
  int width = 0;
  int height = 0;
};

std::vector<Child> ChildrenOf(HWND parent) {
  std::vector<Child> children;
  // The qualified name is needed: a plain ChildrenOf would find this function itself.
  for (HWND handle : testing::ChildrenOf(parent)) {
    const RECT rect = RectOf(handle);
    children.push_back({ClassOf(handle), TextOf(handle), GetDlgCtrlID(handle),
                        reinterpret_cast<HFONT>(Send(handle, WM_GETFONT)), rect.right - rect.left,
                        rect.bottom - rect.top});
  }
  return children;
}

LOGFONTW FontOf(HFONT font) {
  LOGFONTW description{};
  // GetObjectW returns the number of bytes it stored, so a full structure means the handle really
  // was a font.
  EXPECT_EQ(GetObjectW(font, sizeof description, &description), int{sizeof description});
  return description;
}

// Lines hands out a copy made under the lock, so a test can go through it while other threads keep
// writing.
class LineSink final : public core::LogSink {
 public:
  void Write(std::string_view line) override {
    std::lock_guard lock(mu_);
    lines_.emplace_back(line);
  }
  std::vector<std::string> Lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

TEST(ToolkitTest, RegisteringTheClassTwiceSucceeds) {
  ASSERT_TRUE(registerClass());
  ASSERT_TRUE(registerClass());
  WNDCLASSEXW wc{};
  wc.cbSize = sizeof wc;
  ASSERT_NE(GetClassInfoExW(GetModuleHandleW(nullptr), kWindowClass, &wc), 0);
  EXPECT_EQ(wc.lpfnWndProc, windowProc);
  // A window class takes a system colour in place of a brush as its index plus one.
  EXPECT_EQ(wc.hbrBackground, reinterpret_cast<HBRUSH>(std::intptr_t{COLOR_BTNFACE + 1}));
  EXPECT_NE(wc.hCursor, nullptr);
}

TEST(ToolkitTest, AWindowOnItsOwnThreadShowsItsTitleAndControls) {
  // Atomic because the handler runs on the window's thread. It is declared before the
  // WindowThread, so it is destroyed after that thread has been joined. The start value -1 differs
  // from IDOK.
  std::atomic<int> command{-1};
  WindowThread thread(
      {.style = WS_POPUP | WS_CAPTION | WS_SYSMENU,
       .title = "OVRIX Connect",
       .width = 460,
       .height = 340,
       .onCommand = [&command](window&, int id) { command = id; },
       .onClose = [](window& w) { w.destroy(); }},
      [](window& w) {
        w.addText("Give this code only\nto someone you trust.", 20, 30, 420, 60, SS_CENTER);
        w.addChild(kButtonClass, "Allow", BS_DEFPUSHBUTTON, IDOK, 100, 200, 120, 36);
      });
  window* w = thread.Get();
  ASSERT_NE(w, nullptr);
  // Kept apart from w, which points to a destroyed object once the thread has ended, while the
  // handle's value can still be given to IsWindow.
  const HWND hwnd = w->hwnd();
  EXPECT_NE(GetWindowThreadProcessId(hwnd, nullptr), GetCurrentThreadId());

  EXPECT_EQ(TextOf(hwnd), "OVRIX Connect");
  EXPECT_EQ(ClassOf(hwnd), "OvrixConnectWindow");
  EXPECT_NE(IsWindowVisible(hwnd), 0);
  EXPECT_EQ(GetForegroundWindow(), hwnd);
  // Centred across the screen, 200 pixels down, at this desktop's 96 DPI.
  ASSERT_EQ(w->dpi(), 96);
  // On a screen 1920 pixels wide, for example, left is (1920 - 460) / 2 = 730.
  const RECT rect = RectOf(hwnd);
  EXPECT_EQ(rect.left, (GetSystemMetrics(SM_CXSCREEN) - 460) / 2);
  EXPECT_EQ(rect.top, 200);
  EXPECT_EQ(rect.right - rect.left, 460);
  EXPECT_EQ(rect.bottom - rect.top, 340);

  const std::vector<Child> children = ChildrenOf(hwnd);
  ASSERT_EQ(children.size(), 2u);
  EXPECT_EQ(children[0].className, "Static");
  // The line break was given as a bare newline and reaches the control as a carriage return and
  // newline.
  EXPECT_EQ(children[0].text, "Give this code only\r\nto someone you trust.");
  EXPECT_EQ(children[0].id, 0);
  EXPECT_EQ(children[0].width, 420);
  EXPECT_EQ(children[0].height, 60);
  EXPECT_EQ(children[1].className, "Button");
  EXPECT_EQ(children[1].text, "Allow");
  EXPECT_EQ(children[1].id, IDOK);
  ASSERT_NE(w->font(), nullptr);
  for (const Child& child : children)
    EXPECT_EQ(child.font, w->font()) << child.text;

  // The low word carries the control's id and the high word the notification. Send returns after
  // the handler has run, so command can be read right away.
  Send(hwnd, WM_COMMAND, MAKEWPARAM(IDOK, BN_CLICKED));
  EXPECT_EQ(command, IDOK);

  // onClose decides; this one destroys the window, which ends its thread's loop.
  Send(hwnd, WM_CLOSE);
  EXPECT_TRUE(thread.Ended(std::chrono::duration_cast<std::chrono::milliseconds>(kLimit)));
  EXPECT_EQ(IsWindow(hwnd), 0);
}

TEST(ToolkitTest, HandlersGetTheirMessagesAndAWindowNeverClosesItself) {
  std::atomic<UINT_PTR> timer{0};
  std::atomic<int> seen{0};
  WindowThread thread(
      {.style = WS_POPUP,
       .title = "handlers",
       .x = 10,
       .y = 10,
       .width = 200,
       .height = 100,
       .onTimer = [&timer](window&, UINT_PTR id) { timer = id; },
       .onApp = [](window& w) { w.destroy(); },
       .onMessage = [&seen](window&, UINT message, WPARAM, LPARAM) -> std::optional<LRESULT> {
         // An empty optional passes the message on to the normal handling; a value ends it there
         // and becomes the result the sender sees, here 42.
         if (message != WM_USER + 7) return std::nullopt;
         ++seen;
         return 42;
       }},
      nullptr);
  window* w = thread.Get();
  ASSERT_NE(w, nullptr);
  const HWND hwnd = w->hwnd();

  EXPECT_EQ(Send(hwnd, WM_USER + 7), 42);
  EXPECT_EQ(seen, 1);
  // No timer is set: a WM_TIMER message carries the timer's id in wParam, so sending one with 9 is
  // enough to reach onTimer.
  Send(hwnd, WM_TIMER, 9);
  EXPECT_EQ(timer, 9u);

  // Without onClose, WM_CLOSE (Alt+F4) does nothing.
  Send(hwnd, WM_CLOSE);
  EXPECT_NE(IsWindow(hwnd), 0);
  EXPECT_FALSE(thread.Ended(0ms));

  ASSERT_NE(PostMessageW(hwnd, kAppMessage, 0, 0), 0);
  EXPECT_TRUE(thread.Ended(std::chrono::duration_cast<std::chrono::milliseconds>(kLimit)));
  EXPECT_EQ(IsWindow(hwnd), 0);
}

// The handler takes WM_DESTROY for itself, so alive must turn false without relying on the normal
// handling of that message.
TEST(ToolkitTest, AWindowIsGoneWithItsHandleEvenWhenOnMessageTakesWMDestroy) {
  auto w = newWindow({.style = WS_POPUP,
                      .title = "swallows",
                      .width = 50,
                      .onMessage = [](window&, UINT message, WPARAM, LPARAM) {
                        return message == WM_DESTROY ? std::optional<LRESULT>(0) : std::nullopt;
                      }});
  ASSERT_TRUE(w) << w.error().Message();
  const HWND hwnd = (*w)->hwnd();
  EXPECT_TRUE((*w)->alive());
  (*w)->destroy();
  EXPECT_EQ(IsWindow(hwnd), 0);
  EXPECT_FALSE((*w)->alive());
}

TEST(ToolkitTest, PlacesWindowsCentredWhereAskedOrAsPlaceSays) {
  const int screen = GetSystemMetrics(SM_CXSCREEN);
  struct Case {
    const char* name;
    windowSpec spec;
    RECT want;
  };
  const Case cases[] = {
      {"centred",
       {.style = WS_POPUP, .width = 300, .height = 120},
       {(screen - 300) / 2, 200, (screen - 300) / 2 + 300, 320}},
      {"explicit",
       {.style = WS_POPUP, .x = 40, .y = 0, .width = 300, .height = 120},
       {40, 0, 340, 120}},
      {"place",
       {.style = WS_POPUP,
        .width = 300,
        .height = 120,
        .place =
            [](int dpi) {
              // At 96 DPI this gives left 96, top 192, width 288 and height 96, so the right edge
              // is 384 and the bottom 288.
              return placement{dpi, 2 * dpi, 3 * dpi, dpi};
            }},
       {96, 192, 96 + 288, 192 + 96}},
  };
  for (const Case& c : cases) {
    auto w = newWindow(c.spec);
    ASSERT_TRUE(w) << c.name << ": " << w.error().Message();
    const RECT rect = RectOf((*w)->hwnd());
    EXPECT_EQ(rect.left, c.want.left) << c.name;
    EXPECT_EQ(rect.top, c.want.top) << c.name;
    EXPECT_EQ(rect.right, c.want.right) << c.name;
    EXPECT_EQ(rect.bottom, c.want.bottom) << c.name;
  }
}

TEST(ToolkitTest, TextsWithANulCharacterAreRefused) {
  // The length is passed explicitly, since a string built from the bare literal would stop at the
  // NUL and hold just "a".
  auto refused = newWindow({.style = WS_POPUP, .title = std::string("a\0b", 3), .width = 50});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "text holds a NUL character");

  auto w = newWindow({.style = WS_POPUP, .title = "texts", .width = 100, .height = 50});
  ASSERT_TRUE(w) << w.error().Message();
  EXPECT_EQ((*w)->addChild(kButtonClass, std::string("O\0K", 3), 0, 1, 0, 0, 50, 20), nullptr);
  EXPECT_EQ((*w)->addText(std::string("\0", 1), 0, 0, 50, 20, 0), nullptr);
  EXPECT_TRUE(ChildrenOf((*w)->hwnd()).empty());
  EXPECT_NE((*w)->addText("fine", 0, 0, 50, 20, 0), nullptr);
}

TEST(ToolkitTest, FontsHaveTheFaceSizeAndWeightAskedFor) {
  struct Case {
    int px;
    bool bold;
    LONG weight;
  };
  for (const Case c : {Case{18, false, 400}, Case{24, true, 700}}) {
    fontHandle font = newFont(c.px, c.bold);
    ASSERT_NE(font, nullptr);
    const LOGFONTW description = FontOf(font.get());
    // A negative lfHeight asks for the height of the characters; a positive one would mean the
    // whole cell, with its internal leading.
    EXPECT_EQ(description.lfHeight, -c.px);
    EXPECT_EQ(description.lfWeight, c.weight);
    EXPECT_EQ(description.lfQuality, CLEARTYPE_QUALITY);
    EXPECT_EQ(std::wstring(description.lfFaceName), L"Segoe UI");
  }

  // The window font: fontPx at the window's DPI, 18 when not given.
  for (const int px : {0, 12}) {
    auto w = newWindow({.style = WS_POPUP, .title = "font", .width = 50, .fontPx = px});
    ASSERT_TRUE(w) << w.error().Message();
    ASSERT_NE((*w)->font(), nullptr);
    EXPECT_EQ(FontOf((*w)->font()).lfHeight, -(*w)->px(px == 0 ? 18 : px));
    (*w)->closeFont();
    EXPECT_EQ((*w)->font(), nullptr);
  }
}

TEST(ToolkitTest, DPIOfAWindowAndOfNoWindow) {
  auto w = newWindow({.style = WS_POPUP, .title = "dpi", .width = 50});
  ASSERT_TRUE(w) << w.error().Message();
  EXPECT_EQ(dpiOf((*w)->hwnd()), (*w)->dpi());
  EXPECT_EQ((*w)->px(100), scaleDPI(100, (*w)->dpi()));
  EXPECT_EQ(dpiOf(nullptr), 96) << "no DPI read counts as 96";
}

TEST(ToolkitTest, KeepingOutOfCaptureNotesAFailureOnce) {
  auto a = newWindow({.style = WS_POPUP, .title = "a", .width = 50});
  auto b = newWindow({.style = WS_POPUP, .title = "b", .width = 50});
  ASSERT_TRUE(a && b);
  // Wine, like Windows before 10 (2004), cannot exclude a window.
  const bool excludes = SetWindowDisplayAffinity((*a)->hwnd(), 0x11) != 0;
  SetWindowDisplayAffinity((*a)->hwnd(), 0);

  auto sink = std::make_shared<LineSink>();
  // Nothing between here and the restoring call can leave the test early, so the previous sink
  // always comes back.
  const auto previous = core::SetLogSink(sink);
  keepOutOfCapture(nullptr, true);
  keepOutOfCapture((*a)->hwnd(), false);
  EXPECT_TRUE(sink->Lines().empty()) << "allowing capture again never writes the note";
  keepOutOfCapture((*a)->hwnd(), true);
  keepOutOfCapture((*b)->hwnd(), true);
  keepOutOfCapture((*a)->hwnd(), true);
  keepOutOfCapture((*b)->hwnd(), false);
  core::SetLogSink(previous);

  const std::vector<std::string> lines = sink->Lines();
  if (excludes) {
    EXPECT_TRUE(lines.empty());
    return;
  }
  // Three requests on two windows leave one line. As the note is limited per process, the count
  // also depends on no earlier test in this process having caused it.
  ASSERT_EQ(lines.size(), 1u) << "the note is written once per process";
  // The sink gets the finished line, with its timestamp and newline, so the pattern has to cover
  // both. The reason in brackets may be any text that isn't empty.
  const std::regex note(
      R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} this Windows can't keep the OVRIX Connect windows )"
      R"(out of the technician's picture \((.+)\); they show in it\n$)");
  std::smatch m;
  EXPECT_TRUE(std::regex_match(lines[0], m, note)) << lines[0];
}

}  // namespace
}  // namespace ovrix::ui
