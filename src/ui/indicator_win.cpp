#include "ui/indicator_win.h"

#include <windows.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <optional>
#include <system_error>
#include <utility>

#include "core/log.h"
#include "core/signal.h"
#include "core/thread.h"
#include "core/winapi_win.h"
#include "ui/layout.h"
#include "ui/own_win.h"
#include "ui/text.h"
#include "ui/toolkit_win.h"

namespace ovrix::ui {
namespace {

// Always on top, no taskbar button, never activated by clicks; no caption.
constexpr DWORD kBarExStyle = WS_EX_TOPMOST | WS_EX_TOOLWINDOW | WS_EX_NOACTIVATE;
constexpr DWORD kBarStyle = WS_POPUP | WS_BORDER;
constexpr int kBarFontPx = 14;
// Vertically centred, cut with an ellipsis when too long.
constexpr DWORD kTextStyle = SS_NOPREFIX | SS_CENTERIMAGE | SS_ENDELLIPSIS;
constexpr int kEndId = 201;
constexpr UINT_PTR kRaiseTimer = 1;
constexpr UINT kRaiseEveryMs = 1000;

// Runs fn on a thread of its own, so that neither the person's End nor a
// failure report ever holds up the bar's thread.
void detached(const std::function<void()>& fn) {
  if (fn) core::Go(fn);
}

UINT millisecondsOf(core::Clock::duration limit) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(limit).count();
  return static_cast<UINT>(std::clamp<decltype(ms)>(ms, 0, 0x7FFFFFFF));
}

class WinIndicator final : public IndicatorView {
 public:
  WinIndicator(int dpi, const std::string& technician, std::function<void()> on_end,
               std::function<void()> on_fail, std::function<void(bool)> started)
      : dpi_(dpi),
        label_(IndicatorLabel(technician)),
        on_end_(std::move(on_end)),
        on_fail_(std::move(on_fail)),
        started_(std::move(started)) {}

  // IndicatorView.
  void SetText(const std::string& text, core::Clock::duration limit) override {
    if (closing_.load()) return;
    const HWND control = text_.load();
    if (control == nullptr) return;
    const core::Result<std::wstring> wide = core::WideString(text);
    if (!wide) return;
    DWORD_PTR ignored = 0;
    // With a time limit: the caller is the session's event loop, and the
    // bar's thread may be busy.
    (void)SendMessageTimeoutW(control, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(wide->c_str()),
                              SMTO_ABORTIFHUNG, millisecondsOf(limit), &ignored);
  }

  void Close() override {
    closing_.store(true);
    // A bar not up yet sees closing_ as it comes up; one that is up, here.
    if (const HWND hwnd = hwnd_.load(); hwnd != nullptr) PostMessageW(hwnd, WM_CLOSE, 0, 0);
  }

  bool WaitGone(core::Clock::duration limit) override { return stopped_.WaitFor(limit); }

  std::optional<session::ScreenRect> ShownRect() override { return ShownRectOf(hwnd_.load()); }

  // The bar's thread, for the bar's whole life; reports through started_
  // and ends with stopped_ set.
  void run() {
    const int screen = GetSystemMetrics(SM_CXSCREEN);
    core::Result<std::unique_ptr<window>> made = newWindow({
        .exStyle = kBarExStyle,
        .style = kBarStyle,
        .title = kProductName,
        .onCommand =
            [this](window&, int id) {
              if (id == kEndId) detached(on_end_);
            },
        .onClose =
            [this](window& w) {
              if (closing_.load()) w.destroy();
            },
        .onTimer =
            [this](window& w, UINT_PTR id) {
              if (id != kRaiseTimer) return;
              if (closing_.load()) {
                w.destroy();
              } else {
                raise(w.hwnd());
              }
            },
        .onMessage = [this](window&, UINT message, WPARAM, LPARAM) -> std::optional<LRESULT> {
          // A click on the bar or its button leaves the foreground where it
          // was (WS_EX_NOACTIVATE says so too, to Windows itself).
          if (message == WM_MOUSEACTIVATE) return MA_NOACTIVATE;
          if (message == WM_DESTROY) {
            hwnd_.store(nullptr);
            text_.store(nullptr);
          }
          return std::nullopt;
        },
        .fontPx = kBarFontPx,
        .place =
            [screen](int dpi) {
              return indicatorPlacement({0, 0, screen, 0}, dpi);
            },
        .dpi = dpi_,
    });
    if (!made) {
      core::Logf("indicator: {}", made.error());
      finish(false);
      return;
    }
    window& w = **made;

    // The controls in 96-DPI units across the bar's real width.
    const int width = indicatorPlacement({0, 0, screen, 0}, w.dpi()).width * kBaseDPI / w.dpi();
    const HWND text = w.addText(label_, 10, 0, width - 90, 30, kTextStyle);
    const HWND end = w.addChild(kButtonClass, "End", WS_TABSTOP, kEndId, width - 72, 3, 64, 24);
    if (text == nullptr || end == nullptr) {
      made->reset();
      finish(false);
      return;
    }
    keepOutOfCapture(w.hwnd(), true);
    SetTimer(w.hwnd(), kRaiseTimer, kRaiseEveryMs, nullptr);
    raise(w.hwnd());
    text_.store(text);
    hwnd_.store(w.hwnd());
    // Closed while it was coming up: it goes at once (Close either saw the
    // handle and posted WM_CLOSE, or is seen here).
    const bool up = !closing_.load();
    if (!up) w.destroy();
    if (started_) started_(up);

    w.messageLoop(false);

    hwnd_.store(nullptr);
    text_.store(nullptr);
    if (!closing_.load()) {
      core::Logf("indicator stopped unasked, ending the session");
      detached(on_fail_);
    }
    made->reset();  // the window, if it is still there, and its font
    stopped_.Set();
  }

 private:
  // The end of a bar that never came up. stopped_ last: a waiter may then
  // let go of everything the callbacks use.
  void finish(bool up) {
    if (started_) started_(up);
    stopped_.Set();
  }

  // Shown again if something hid it, and put back at the top of the topmost
  // windows; neither activates it.
  static void raise(HWND hwnd) {
    ShowWindow(hwnd, SW_SHOWNA);
    SetWindowPos(hwnd, HWND_TOPMOST, 0, 0, 0, 0, SWP_NOSIZE | SWP_NOMOVE | SWP_NOACTIVATE);
  }

  const int dpi_;  // 0: the screen's
  const std::string label_;
  const std::function<void()> on_end_;
  const std::function<void()> on_fail_;
  const std::function<void(bool)> started_;
  std::atomic<bool> closing_{false};
  // Set while the bar is up; read from any thread.
  std::atomic<HWND> hwnd_{nullptr};
  std::atomic<HWND> text_{nullptr};
  core::Signal stopped_;
};

}  // namespace

std::shared_ptr<IndicatorView> StartIndicatorAt(int dpi, const std::string& technician,
                                                std::function<void()> on_end,
                                                std::function<void()> on_fail,
                                                std::function<void(bool)> started) {
  auto bar = std::make_shared<WinIndicator>(dpi, technician, std::move(on_end), std::move(on_fail),
                                            std::move(started));
  try {
    // The thread holds its share until the bar is gone.
    core::Go([bar] { bar->run(); });
  } catch (const std::system_error& e) {
    core::Logf("indicator: {}", e.what());
    return nullptr;
  }
  return bar;
}

std::shared_ptr<IndicatorView> StartIndicator(const std::string& technician,
                                              std::function<void()> on_end,
                                              std::function<void()> on_fail,
                                              std::function<void(bool)> started) {
  return StartIndicatorAt(0, technician, std::move(on_end), std::move(on_fail), std::move(started));
}

}  // namespace ovrix::ui
