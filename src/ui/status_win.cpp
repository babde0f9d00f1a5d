#include "ui/status_win.h"

#include <algorithm>
#include <chrono>
#include <utility>

#include "core/log.h"
#include "core/thread.h"
#include "core/winapi_win.h"
#include "ui/instance_win.h"
#include "ui/own_win.h"

namespace ovrix::ui {
namespace {

using namespace std::chrono_literals;

constexpr auto kOpenLimit = 5s;
constexpr auto kCloseLimit = 2s;
// How long the end of the Windows session waits for the program to let the
// window go.
constexpr auto kEndSessionLimit = 5s;

constexpr int kCloseId = 301;
constexpr int kTitlePx = 22;
constexpr int kCodePx = 44;
constexpr int kTextPx = 15;

constexpr char kCodeLabel[] = "Your code";
constexpr char kWarning[] = "Give this code only to someone you trust.";
constexpr char kClosing[] = "Closing…";

// Sets a control's text; a text Windows cannot take leaves it as it was.
void setText(HWND control, std::string_view text) {
  if (control == nullptr) return;
  if (auto wide = core::WideString(text)) SetWindowTextW(control, wide->c_str());
}

void raiseNow(HWND hwnd) {
  ShowWindow(hwnd, SW_RESTORE);
  SetForegroundWindow(hwnd);
}

// The taskbar button flashes until the window comes to the foreground.
void flash(HWND hwnd) {
  FLASHWINFO info{};
  info.cbSize = sizeof info;
  info.hwnd = hwnd;
  info.dwFlags = FLASHW_TRAY | FLASHW_TIMERNOFG;
  FlashWindowEx(&info);
}

}  // namespace

// What only the window's thread touches.
struct AppWindow::Parts {
  std::unique_ptr<window> w;
  fontHandle titleFont;
  fontHandle codeFont;
  bool live = false;       // Live at the last repaint
  bool minimised = false;  // minimised for the live period
};

AppWindow::AppWindow(Token, ShowCmd show_cmd, RepaintHook on_repaint)
    : showCmd_(show_cmd ? std::move(show_cmd) : ShowCmd(&LoggedShow)),
      onRepaint_(std::move(on_repaint)),
      parts_(std::make_unique<Parts>()) {
  screen_.Status = kFirstStatus;
}

AppWindow::~AppWindow() = default;

core::Result<std::shared_ptr<AppWindow>> AppWindow::Open(bool show, ShowCmd show_cmd,
                                                         RepaintHook on_repaint) {
  auto window = std::make_shared<AppWindow>(Token{}, std::move(show_cmd), std::move(on_repaint));
  auto result = std::make_shared<std::promise<core::Status>>();
  std::future<core::Status> opened = result->get_future();
  // The thread holds the window object for as long as the window lives.
  core::Go([window, show, result] { window->run(show, result); });
  if (opened.wait_for(kOpenLimit) != std::future_status::ready) {
    return core::Fail(core::Error::New("the window took too long to open"));
  }
  if (core::Status status = opened.get(); !status) return core::Fail(status.error());
  return window;
}

void AppWindow::run(bool show, const std::shared_ptr<std::promise<core::Status>>& result) {
  core::Status built = build(show);
  const bool ok = built.has_value();
  result->set_value(std::move(built));
  if (ok) {
    poke();  // a Show that raced with the build is not lost
    parts_->w->messageLoop(true);
  }
  *parts_ = Parts{};  // the window, then its fonts
  stopped_.Set();
}

core::Status AppWindow::build(bool show) {
  auto made = newWindow({
      .exStyle = WS_EX_APPWINDOW,
      .style = WS_CAPTION | WS_SYSMENU | WS_MINIMIZEBOX,
      .title = kProductName,
      .width = 460,
      .height = 340,
      .onCommand =
          [this](window&, int id) {
            if (id == kCloseId) closing();
          },
      .onClose = [this](window&) { closing(); },
      .onApp = [this](window&) { repaint(); },
      .onMessage = [this](window&, UINT message, WPARAM wParam,
                          LPARAM) { return onMessage(message, wParam); },
      .fontPx = kTextPx,
  });
  if (!made) return core::Fail(made.error());
  Parts& p = *parts_;
  p.w = std::move(*made);
  window& w = *p.w;
  p.titleFont = newFont(w.px(kTitlePx), true);
  p.codeFont = newFont(w.px(kCodePx), true);

  const HWND title = w.addChild(kStaticClass, kProductName, SS_NOPREFIX, 0, 24, 14, 396, 32);
  const HWND label = w.addChild(kStaticClass, "", SS_NOPREFIX, 0, 24, 58, 396, 22);
  const HWND code = w.addChild(kStaticClass, "", SS_NOPREFIX, 0, 24, 80, 396, 58);
  const HWND hint = w.addChild(kStaticClass, "", SS_NOPREFIX, 0, 24, 146, 396, 22);
  const HWND stat = w.addChild(kStaticClass, "", SS_NOPREFIX, 0, 24, 180, 396, 50);
  const HWND close = w.addChild(kButtonClass, "Close", WS_TABSTOP, kCloseId, 320, 236, 100, 34);
  if (title == nullptr || label == nullptr || code == nullptr || hint == nullptr ||
      stat == nullptr || close == nullptr) {
    w.destroy();
    return core::Fail(core::Error::New("the window's parts could not be made"));
  }
  if (p.titleFont) SendMessageW(title, WM_SETFONT, reinterpret_cast<WPARAM>(p.titleFont.get()), 1);
  if (p.codeFont) SendMessageW(code, WM_SETFONT, reinterpret_cast<WPARAM>(p.codeFont.get()), 1);
  label_.store(label);
  code_.store(code);
  hint_.store(hint);
  stat_.store(stat);
  closeBtn_.store(close);
  hwnd_.store(w.hwnd());

  Screen screen;
  {
    std::lock_guard lock(mu_);
    screen = screen_;
  }
  paint(screen);
  if (show) w.show();
  // A Close that came while the window was being made.
  if (released_.IsSet()) PostMessageW(w.hwnd(), WM_CLOSE, 0, 0);
  return {};
}

void AppWindow::Show(const Screen& screen) {
  {
    std::lock_guard lock(mu_);
    // One that was overtaken on its way here changes nothing.
    if (screen.Seq != 0 && screen.Seq < screen_.Seq) return;
    screen_ = screen;
  }
  poke();
}

void AppWindow::poke() {
  const HWND hwnd = hwnd_.load();
  if (hwnd == nullptr) return;
  if (pending_.exchange(true)) return;
  // A failed post leaves the request open for the next Show.
  if (PostMessageW(hwnd, kAppMessage, 0, 0) == 0) pending_.store(false);
}

void AppWindow::repaint() {
  pending_.store(false);
  Screen screen;
  {
    std::lock_guard lock(mu_);
    screen = screen_;
  }
  paint(screen);
  Parts& p = *parts_;
  if (screen.Live != p.live) {
    p.live = screen.Live;
    keepOutOfCapture(p.w->hwnd(), screen.Live);
    // Every start of a live period sets the mark, so every end of one shows
    // the window again.
    if (screen.Live) {
      p.minimised = true;
      show(SW_SHOWMINNOACTIVE);
    } else if (p.minimised) {
      p.minimised = false;
      show(SW_SHOWNOACTIVATE);
    }
  }
  if (onRepaint_) onRepaint_(screen);
}

void AppWindow::show(int command) {
  showCmd_(parts_->w->hwnd(), command);
}

void AppWindow::paint(const Screen& screen) {
  const bool has_code = !screen.Code.empty();
  setText(label_.load(), has_code ? kCodeLabel : "");
  setText(hint_.load(), has_code ? kWarning : "");
  setText(code_.load(), screen.Code);
  // Once the person asked to close, the status line keeps saying so.
  if (!closed_.IsSet()) setText(stat_.load(), screen.Status);
}

void AppWindow::closing() {
  if (closed_.IsSet()) {
    parts_->w->destroy();
    return;
  }
  closed_.Set();
  setText(stat_.load(), kClosing);
  EnableWindow(closeBtn_.load(), FALSE);
}

std::optional<LRESULT> AppWindow::onMessage(UINT message, WPARAM wParam) {
  switch (message) {
    case WM_QUERYENDSESSION:
      return TRUE;  // the agent never holds up a logoff or shutdown
    case WM_ENDSESSION:
      if (wParam != 0) {
        closed_.Set();
        // The program winds the session down and lets the window go; the
        // logoff waits for that, but not for ever.
        if (!released_.WaitFor(kEndSessionLimit)) {
          core::Logf("app window: the session did not end in time for the logoff");
        }
      }
      return 0;
    case kRaiseMessage:
      if (parts_->live) {
        flash(parts_->w->hwnd());
      } else {
        raiseNow(parts_->w->hwnd());
      }
      return 0;
    case WM_DESTROY:
      hwnd_.store(nullptr);
      return std::nullopt;  // the toolkit ends the loop
    default:
      return std::nullopt;
  }
}

void AppWindow::Close() {
  closed_.Set();
  released_.Set();
  if (const HWND hwnd = hwnd_.load()) PostMessageW(hwnd, WM_CLOSE, 0, 0);
  (void)stopped_.WaitFor(kCloseLimit);
}

std::optional<session::ScreenRect> AppWindow::ShownRect() {
  return ShownRectOf(hwnd_.load());
}

void AppWindow::ComeForward() {
  if (const HWND hwnd = hwnd_.load()) PostMessageW(hwnd, kRaiseMessage, 0, 0);
}

void LoggedShow(HWND window, int command) {
  const BOOL was_visible = ShowWindow(window, command);
  core::Logf("app window: ShowWindow({}) returned {} (was visible: {}), now iconic={} visible={}",
             command, was_visible, was_visible != 0, IsIconic(window) != 0,
             IsWindowVisible(window) != 0);
  if (command != SW_SHOWMINNOACTIVE || IsIconic(window) != 0) return;
  const BOOL again = ShowWindow(window, SW_MINIMIZE);
  core::Logf("app window: minimise did not take, ShowWindow({}) returned {}, now iconic={}",
             SW_MINIMIZE, again, IsIconic(window) != 0);
}

void Alert(const std::string& text) {
  const auto wide = core::WideString(text);
  if (!wide) return;
  const auto caption = core::WideString(kProductName);
  MessageBoxW(nullptr, wide->c_str(), caption->c_str(), MB_ICONERROR | MB_OK);
}

}  // namespace ovrix::ui
