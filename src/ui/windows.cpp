/*
 * Turns session events into numbered screens and runs the indicator, consent and notice windows
 * through shared handles. A screen change edits a copy of the current screen under the lock and
 * passes the result to the status view afterwards. Bars, dialogs and notices follow the same
 * pattern: the handle is copied or swapped under the lock and used after it, so another thread can
 * cancel or measure a window while a call is still waiting on it.
 */
#include "ui/windows.h"

#include <utility>

#include "core/log.h"
#include "core/queue.h"

namespace ovrix::ui {
namespace {

// A negative duration counts as unset too: a startWait of -1 s becomes 3 s.
core::Clock::duration orDefault(core::Clock::duration value, core::Clock::duration fallback) {
  return value > core::Clock::duration::zero() ? value : fallback;
}

}  // namespace

Windows::Windows(std::shared_ptr<StatusView> view, WindowsOptions options)
    : elevated_(options.elevated),
      view_(std::move(view)),
      startIndicator_(std::move(options.startIndicator)),
      openConsent_(std::move(options.openConsent)),
      openNotice_(std::move(options.openNotice)),
      startWait_(orDefault(options.startWait, kIndicatorStartWait)),
      stopWait_(orDefault(options.stopWait, kIndicatorStopWait)),
      textWait_(orDefault(options.textWait, kIndicatorTextWait)),
      noticeGrace_(orDefault(options.noticeGrace, kNoticeGrace)) {
  // The view is not called here; it gets its first screen with the first change.
  screen_.Status = kFirstStatus;
}

void Windows::update(const std::function<Screen(Screen)>& change) {
  Screen next;
  {
    std::lock_guard lock(mu_);
    // Seq is read before change runs and written back after it, so a change that returns a fresh
    // Screen cannot reset the numbering: 7 becomes 8 whatever change returns.
    const std::uint64_t seq = screen_.Seq + 1;
    screen_ = change(screen_);
    screen_.Seq = seq;
    next = screen_;
  }
  if (view_) view_->Show(next);
}

Screen Windows::CurrentScreen() {
  std::lock_guard lock(mu_);
  return screen_;
}

void Windows::ShowCode(const std::string& code) {
  core::Logf("code ready");
  update([shown = CodeDigits(code)](Screen s) {
    s.Code = shown;
    s.Status = kStatusWaiting;
    s.justEnded = false;
    return s;
  });
}

void Windows::ShowStatus(const std::string& status) {
  core::Logf("status: {}", status);
  // Capturing status by reference is enough, since update runs the change before it returns.
  update([&status](const Screen& s) { return WithStatus(s, status); });
}

void Windows::ShowIndicator(const std::string& technician, std::function<void()> on_end,
                            std::function<void()> on_fail) {
  // Shared with the started callback, which may still run after a timeout has ended this call; a
  // queue on the stack would be gone by then.
  auto started = std::make_shared<core::Queue<bool>>(1);
  std::shared_ptr<IndicatorView> bar;
  if (startIndicator_) {
    // on_end is handed over, on_fail only copied, because the failure branches below still need
    // it.
    bar = startIndicator_(technician, std::move(on_end), on_fail,
                          [started](bool up) { (void)started->TrySend(up); });
  }
  if (!bar) {
    core::Logf("indicator could not be shown, ending the session");
    if (on_fail) on_fail();
    return;
  }
  // Only a true from the bar stores it and sets Live; with no answer or a false, ind_ and the
  // screen stay as they were.
  core::Result<bool> up = started->Recv({}, core::DeadlineAfter(startWait_));
  if (!up) {
    core::Logf("indicator is too slow to show, ending the session");
    // A bar that comes up after all removes itself.
    bar->Close();
    if (on_fail) on_fail();
    return;
  }
  if (!*up) {
    core::Logf("indicator could not be shown, ending the session");
    if (on_fail) on_fail();
    return;
  }
  std::optional<Bar> replaced;
  {
    std::lock_guard lock(mu_);
    // The name is kept with the bar because ShowTransfer builds its label from it each time.
    replaced = std::exchange(ind_, Bar{bar, technician});
  }
  // The session hides a bar before it shows the next; should it not, the
  // old bar must not stay up with nobody to take it down.
  if (replaced) replaced->view->Close();
  update([](Screen s) {
    s.Status = kStatusConnected;
    s.Live = true;
    s.justEnded = false;
    return s;
  });
}

void Windows::HideIndicator() {
  std::optional<Bar> bar;
  {
    std::lock_guard lock(mu_);
    // Taking the bar out makes a second call return early; otherwise it would find Live already
    // false and wipe justEnded.
    bar = std::exchange(ind_, std::nullopt);
  }
  if (!bar) return;
  update([](Screen s) {
    // Live must be read before it is cleared, or justEnded would be false after each session.
    s.justEnded = s.Live;
    s.Live = false;
    return s;
  });
  bar->view->Close();
  if (!bar->view->WaitGone(stopWait_)) core::Logf("indicator is slow to close");
}

void Windows::ShowTransfer(const std::string& text) {
  std::optional<Bar> bar;
  {
    std::lock_guard lock(mu_);
    bar = ind_;
  }
  if (!bar) return;
  bar->view->SetText(IndicatorTransferText(bar->technician, text), textWait_);
}

core::Result<bool> Windows::Consent(const std::string& technician, const std::string& company) {
  if (!openConsent_) return core::Fail(core::Error::New("consent window: not available"));
  core::Result<std::shared_ptr<ConsentDialog>> dialog =
      openConsent_(ConsentText(technician, company, elevated_));
  if (!dialog) return core::Fail(dialog.error());
  {
    std::lock_guard lock(mu_);
    // Stored before Answer blocks, so that CancelConsent can reach the dialog from another thread.
    consent_ = *dialog;
  }
  const bool allowed = (*dialog)->Answer();
  {
    std::lock_guard lock(mu_);
    // A later question may already be up; its own return clears it.
    if (consent_ == *dialog) consent_ = nullptr;
  }
  return allowed;
}

void Windows::CancelConsent() {
  std::shared_ptr<ConsentDialog> dialog;
  {
    std::lock_guard lock(mu_);
    dialog = consent_;
  }
  if (dialog) dialog->Cancel();
}

core::Result<bool> Windows::Notice(const std::string& technician, core::Clock::duration duration) {
  if (!openNotice_) return core::Fail(core::Error::New("notice window: not available"));
  core::Result<std::shared_ptr<NoticeView>> opened = openNotice_(technician, duration);
  if (!opened) return core::Fail(opened.error());
  const std::shared_ptr<NoticeView> notice = *opened;
  {
    std::lock_guard lock(mu_);
    notice_ = notice;
  }
  // A 30 s notice with the default grace is waited for 32 s, so its own countdown can finish
  // first.
  core::Result<bool> cancelled = notice->Ended(duration + noticeGrace_);
  {
    std::lock_guard lock(mu_);
    // A later notice may already be up; its own return clears it.
    if (notice_ == notice) notice_ = nullptr;
  }
  if (!cancelled) {
    notice->Close();
    return core::Fail(core::Errorf("notice window: did not end in time: {}", cancelled.error()));
  }
  return *cancelled;
}

std::vector<session::ScreenRect> Windows::OwnRects() {
  std::shared_ptr<IndicatorView> bar;
  std::shared_ptr<NoticeView> notice;
  {
    std::lock_guard lock(mu_);
    if (ind_) bar = ind_->view;
    notice = notice_;
  }
  std::vector<session::ScreenRect> rects;
  if (bar) {
    if (auto r = bar->ShownRect()) rects.push_back(*r);
  }
  if (view_) {
    if (auto r = view_->ShownRect()) rects.push_back(*r);
  }
  if (notice) {
    if (auto r = notice->ShownRect()) rects.push_back(*r);
  }
  return rects;
}

}  // namespace ovrix::ui
