// The status window on Windows: the agent's main window, which shows the
// product title, the support code with its warning, one status line and a
// Close button, and which the person closes to quit.
//
// What it shows is the latest Screen given to Show. The window lives on a
// thread of its own with its own message loop; other threads only store a
// screen and post one repaint message (requests coalesce: a burst of Show
// calls costs one repaint of the last screen). Going live minimises it
// without activating it and keeps it out of screen capture; the end of a
// live period shows it again, still without activating it.
//
// Closing: the first close by the person (Close, the caption button, Alt+F4)
// sets Closed, shows "Closing…" and disables Close; the window stays until
// the program calls Close, or until the person closes it a second time. The
// end of the Windows session (WM_ENDSESSION) sets Closed too and holds the
// logoff up to 5 s for the program to call Close.
//
// Threads: every method from any thread; the window's own thread runs the
// window and every handler.
#ifndef OVRIX_UI_STATUS_WIN_H_
#define OVRIX_UI_STATUS_WIN_H_

#include <windows.h>

#include <atomic>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/error.h"
#include "core/signal.h"
#include "ui/toolkit_win.h"
#include "ui/windows.h"

namespace ovrix::ui {

// Shows or minimises the window (a ShowWindow command: SW_SHOWMINNOACTIVE
// when going live, SW_SHOWNOACTIVATE at the end of a live period). Runs on
// the window's thread.
using ShowCmd = std::function<void(HWND window, int command)>;

class AppWindow final : public StatusWindow, public std::enable_shared_from_this<AppWindow> {
  struct Token {
    explicit Token() = default;
  };

 public:
  // For tests: runs on the window's thread after each repaint request has
  // been handled, with the screen it painted.
  using RepaintHook = std::function<void(const Screen& painted)>;

  // Makes the window on a thread of its own and waits at most 5 s for it.
  // show: show it at once and bring it to the front. show_cmd replaces the
  // default way of minimising and showing it (which logs what it did). Fails
  // with the toolkit's error, "the window's parts could not be made" or "the
  // window took too long to open".
  [[nodiscard]] static core::Result<std::shared_ptr<AppWindow>> Open(bool show,
                                                                     ShowCmd show_cmd = {},
                                                                     RepaintHook on_repaint = {});

  AppWindow(Token, ShowCmd show_cmd, RepaintHook on_repaint);
  ~AppWindow() override;
  AppWindow(const AppWindow&) = delete;
  AppWindow& operator=(const AppWindow&) = delete;

  // StatusView.
  void Show(const Screen& screen) override;
  [[nodiscard]] std::optional<session::ScreenRect> ShownRect() override;

  // StatusWindow. Close waits at most 2 s for the window to go. Closed is
  // also set when the Windows session ends. While live, ComeForward
  // flashes the taskbar button; otherwise the window comes to the front,
  // restored.
  void Close() override;
  [[nodiscard]] const core::Signal& Closed() const override { return closed_; }
  void ComeForward() override;
  // Set once the window is gone and its thread has ended.
  [[nodiscard]] const core::Signal& Stopped() const { return stopped_; }

  // The top-level window; null until it is complete and once it is gone.
  [[nodiscard]] HWND Handle() const { return hwnd_.load(); }

 private:
  struct Parts;  // the window's thread only

  void run(bool show, const std::shared_ptr<std::promise<core::Status>>& result);
  [[nodiscard]] core::Status build(bool show);
  void poke();
  void repaint();
  void paint(const Screen& screen);
  void closing();
  void show(int command);
  std::optional<LRESULT> onMessage(UINT message, WPARAM wParam);

  std::mutex mu_;  // guards screen_
  Screen screen_;

  std::atomic<bool> pending_{false};  // a repaint is posted and not yet handled
  // Published for other threads: the controls first, hwnd_ last.
  std::atomic<HWND> hwnd_{nullptr};
  std::atomic<HWND> code_{nullptr};
  std::atomic<HWND> label_{nullptr};
  std::atomic<HWND> hint_{nullptr};
  std::atomic<HWND> stat_{nullptr};
  std::atomic<HWND> closeBtn_{nullptr};
  core::Signal closed_;
  core::Signal released_;
  core::Signal stopped_;
  const ShowCmd showCmd_;
  const RepaintHook onRepaint_;
  const std::unique_ptr<Parts> parts_;
};

// Shows each ShowWindow command it is given, then logs what it did, and
// retries a minimise that did not take; the default ShowCmd.
void LoggedShow(HWND window, int command);

// A modal error message box titled "OVRIX Connect" with an OK button and no
// owner; returns when the person dismisses it. Shows nothing when text
// cannot be given to Windows (it holds a NUL character).
void Alert(const std::string& text);

}  // namespace ovrix::ui

#endif  // OVRIX_UI_STATUS_WIN_H_
