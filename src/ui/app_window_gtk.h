// The status window on GTK: the agent's main window, which shows the
// product title, the support code with its warning, one status line and a
// Close button, and which the person closes to quit.
//
// What it shows is the latest Screen given to Show; the window lives on the
// GTK thread, and other threads only store a screen and ask for a repaint
// (requests coalesce: a burst of Show calls costs one repaint of the last
// screen). Going live minimises it without activating it; the end of a live
// period shows it again, still without activating it.
//
// Closing: the first close by the person (the Close button or the window
// manager's close) sets Closed, shows "Closing…" and disables Close; the
// window stays until the program calls Close, or until the person closes it
// a second time.
//
// Threads: every method from any thread; the GTK thread runs the window.
#ifndef OVRIX_UI_APP_WINDOW_GTK_H_
#define OVRIX_UI_APP_WINDOW_GTK_H_

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>

#include "core/error.h"
#include "core/signal.h"
#include "ui/windows.h"

namespace ovrix::ui {

// What the status window does when the live state changes, in the numbering
// its log lines use.
inline constexpr int kShowNoActivate = 4;   // show again, without activating
inline constexpr int kMinimize = 6;         // minimise (the retry)
inline constexpr int kShowMinNoActive = 7;  // minimise, without activating

// Carries out one of the commands above on the GTK thread.
using ShowCmd = std::function<void(int command)>;

class AppWindow final : public StatusWindow, public std::enable_shared_from_this<AppWindow> {
  struct Token {
    explicit Token() = default;
  };

 public:
  // Starts GTK if needed, makes the window and waits at most 5 s for it.
  // show: present it at once. show_cmd replaces the default way of
  // minimising and showing it (which logs what it did). Fails with GTK's
  // start-up error or "the window took too long to open".
  [[nodiscard]] static core::Result<std::shared_ptr<AppWindow>> Open(bool show,
                                                                     ShowCmd show_cmd = {});

  AppWindow(Token, ShowCmd show_cmd);
  ~AppWindow() override;
  AppWindow(const AppWindow&) = delete;
  AppWindow& operator=(const AppWindow&) = delete;

  // StatusView.
  void Show(const Screen& screen) override;
  [[nodiscard]] std::optional<session::ScreenRect> ShownRect() override;

  // StatusWindow. Close waits at most 2 s for the window to go.
  void Close() override;
  [[nodiscard]] const core::Signal& Closed() const override { return closed_; }
  // While live, the window asks for attention (the urgency hint); otherwise
  // it comes to the front, restored.
  void ComeForward() override;

 private:
  struct Widgets;  // GTK thread only

  [[nodiscard]] core::Status build(bool show);
  void poke();
  void repaint();
  void paint(const Screen& screen);
  void closing();
  void loggedShow(int command);
  void checkMinimised();
  void onDestroyed();

  friend struct AppWindowHandlers;  // the GTK signal handlers

  std::mutex mu_;  // guards screen_
  Screen screen_;

  std::atomic<bool> pending_{false};  // a repaint is queued and not yet done
  std::atomic<bool> built_{false};    // the window is complete
  std::atomic<unsigned long> xid_{0};
  core::Signal closed_;
  core::Signal released_;
  core::Signal stopped_;
  const ShowCmd show_cmd_;
  const std::unique_ptr<Widgets> w_;
};

// A modal error message box titled "OVRIX Connect" with an OK button;
// returns when the person dismisses it, when token is cancelled (the box
// then stays until the process ends) or after 10 minutes. Shows nothing when
// GTK cannot start or text is not valid UTF-8.
void Alert(const std::string& text, std::stop_token token = {});

}  // namespace ovrix::ui

#endif  // OVRIX_UI_APP_WINDOW_GTK_H_
