#include "ui/consent_win.h"

#include <windows.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <thread>
#include <utility>

#include "core/log.h"
#include "core/signal.h"
#include "core/thread.h"
#include "ui/text.h"
#include "ui/toolkit_win.h"

namespace ovrix::ui {
namespace {

using namespace std::chrono_literals;

constexpr auto kOpenLimit = 5s;
// Answer waits for the window's own time limit and this much more, in case
// its thread is too busy to close it.
constexpr auto kAnswerGrace = 5s;

constexpr int kAllowId = 101;
constexpr int kRefuseId = 102;
constexpr UINT_PTR kTimerId = 1;

UINT timerMs(core::Clock::duration limit) {
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(limit).count();
  return static_cast<UINT>(std::clamp<long long>(ms, USER_TIMER_MINIMUM, USER_TIMER_MAXIMUM));
}

class WinConsent final : public ConsentDialog {
 public:
  explicit WinConsent(core::Clock::duration limit) : limit_(limit) {}

  bool Answer() override {
    if (!decided_.WaitFor(limit_ + kAnswerGrace)) {
      core::Logf("consent window: no answer in time, closing it");
      Cancel();
      return false;
    }
    return allowed_.load();
  }

  void Cancel() override {
    cancelled_.store(true);
    if (const HWND hwnd = hwnd_.load()) PostMessageW(hwnd, WM_CLOSE, 0, 0);
  }

  // The window's thread, for its whole life: shows the question, reports
  // through shown once it is up (or why it is not), and returns when it has
  // been answered.
  void run(const std::string& text, std::promise<core::Status>& shown) {
    auto made = newWindow({
        .exStyle = WS_EX_DLGMODALFRAME | WS_EX_TOPMOST,
        .style = WS_CAPTION | WS_SYSMENU,
        .title = kProductName,
        .width = 480,
        .height = 380,
        .onCommand =
            [this](window& w, int id) {
              if (id != kAllowId && id != kRefuseId && id != IDCANCEL) return;
              allowed_.store(id == kAllowId);
              w.destroy();
            },
        .onClose = [](window& w) { w.destroy(); },
        .onTimer =
            [](window& w, UINT_PTR id) {
              if (id == kTimerId) w.destroy();
            },
    });
    if (!made) {
      shown.set_value(core::Fail(made.error()));
      decided_.Set();
      return;
    }
    window& w = **made;
    // Never a question that does not say who is asking.
    const HWND message = w.addText(text, 16, 14, 432, 250, SS_NOPREFIX);
    const HWND allow = w.addChild(kButtonClass, "Allow", WS_TABSTOP, kAllowId, 136, 280, 150, 34);
    const HWND refuse = w.addChild(kButtonClass, "Don't allow", WS_TABSTOP | BS_DEFPUSHBUTTON,
                                   kRefuseId, 300, 280, 150, 34);
    if (message == nullptr || allow == nullptr || refuse == nullptr) {
      w.destroy();
      shown.set_value(core::Fail(
          core::Error::New(message == nullptr ? "consent window: the message could not be made"
                                              : "consent window: buttons could not be made")));
      decided_.Set();
      return;
    }
    SetTimer(w.hwnd(), kTimerId, timerMs(limit_), nullptr);
    w.show();
    SetFocus(refuse);
    hwnd_.store(w.hwnd());
    shown.set_value({});
    // A Cancel that came before the handle was published.
    if (cancelled_.load()) w.destroy();
    w.messageLoop(true);
    hwnd_.store(nullptr);
    made->reset();
    decided_.Set();
  }

 private:
  const core::Clock::duration limit_;
  std::atomic<HWND> hwnd_{nullptr};  // set while the window is up
  std::atomic<bool> allowed_{false};
  std::atomic<bool> cancelled_{false};
  core::Signal decided_;  // the window is gone
};

}  // namespace

core::Result<std::shared_ptr<ConsentDialog>> OpenConsent(const std::string& text,
                                                         core::Clock::duration limit) {
  auto consent = std::make_shared<WinConsent>(limit);
  auto shown = std::make_shared<std::promise<core::Status>>();
  std::future<core::Status> up = shown->get_future();
  // The thread holds the dialog for as long as the window lives.
  std::jthread thread = core::Joined([consent, shown, text] { consent->run(text, *shown); });
  if (up.wait_for(kOpenLimit) != std::future_status::ready) {
    consent->Cancel();
    thread.detach();
    return core::Fail(core::Error::New("consent window: took too long to open"));
  }
  // A window that failed to open has ended its thread's work: nothing of it
  // is left running once the failure is returned.
  if (core::Status status = up.get(); !status) return core::Fail(status.error());
  thread.detach();
  return consent;
}

}  // namespace ovrix::ui
