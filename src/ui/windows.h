// The session's user interface: Windows turns the session's calls (a new
// code, a status text, a technician connected or gone, a transfer in
// progress) into screens for the status window, asks for consent and owns the
// session indicator.
//
// The windows themselves are behind small interfaces, so that each platform
// supplies its own and tests use fakes: StatusView (the status window),
// IndicatorView (one indicator bar, started by an IndicatorStarter),
// ConsentDialog (one consent question, opened by a ConsentOpener) and
// NoticeView (the notice before an unattended session, opened by a
// NoticeOpener).
//
// Threads: the session calls ShowCode, ShowStatus, ShowIndicator,
// HideIndicator and ShowTransfer from its event loop; Consent and Notice
// from threads of their own; CancelConsent and OwnRects from any thread. One
// lock guards the screen, the open consent question, the notice and the
// indicator; it is held only to read or swap them, never while a view is
// called or waited for.
#ifndef OVRIX_UI_WINDOWS_H_
#define OVRIX_UI_WINDOWS_H_

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/cancel.h"
#include "core/error.h"
#include "core/signal.h"
#include "session/session.h"
#include "ui/text.h"

namespace ovrix::ui {

// Where screens go: the status window.
class StatusView {
 public:
  virtual ~StatusView() = default;
  // Any thread; cheap, never waits for the window.
  virtual void Show(const Screen& screen) = 0;
  // The window's rectangle on the screen while it is shown and not
  // minimised; nothing otherwise. Any thread.
  [[nodiscard]] virtual std::optional<session::ScreenRect> ShownRect() { return std::nullopt; }
};

// The status window as the program's start-up drives it: where screens go,
// the person's request to close it, and the program's own end of it.
class StatusWindow : public StatusView {
 public:
  // Ends the window for good, waiting a bounded time for it to go.
  virtual void Close() = 0;
  // Set when the person first asks to close the window.
  [[nodiscard]] virtual const core::Signal& Closed() const = 0;
  // What a second copy of the agent asks for: the window comes forward.
  virtual void ComeForward() = 0;
};

// One indicator bar.
class IndicatorView {
 public:
  virtual ~IndicatorView() = default;
  // Replaces the bar's text, waiting at most limit for the bar to take it.
  // Does nothing once Close has been called.
  virtual void SetText(const std::string& text, core::Clock::duration limit) = 0;
  // Asks the bar to go; never waits. A bar that is up removes itself, one
  // that comes up later removes itself as soon as it is up, and neither
  // reports a failure for it.
  virtual void Close() = 0;
  // Waits at most limit for the bar to be gone; true if it is.
  [[nodiscard]] virtual bool WaitGone(core::Clock::duration limit) = 0;
  // As StatusView::ShownRect.
  [[nodiscard]] virtual std::optional<session::ScreenRect> ShownRect() = 0;
};

// Starts a bar for technician and returns it at once (null when nothing
// could be started). The bar reports once through started: true when it is
// up, false when it could not be made. on_end runs on a thread of its own
// each time the person presses End; on_fail runs when the bar stops without
// having been closed.
using IndicatorStarter = std::function<std::shared_ptr<IndicatorView>(
    const std::string& technician, std::function<void()> on_end, std::function<void()> on_fail,
    std::function<void(bool)> started)>;

// One consent question on screen.
class ConsentDialog {
 public:
  virtual ~ConsentDialog() = default;
  // Waits for the person's answer: true only for Allow. Bounded by the
  // dialog's own time limit.
  [[nodiscard]] virtual bool Answer() = 0;
  // Closes the dialog as a refusal; never waits. Harmless once answered.
  virtual void Cancel() = 0;
};

// Shows a consent question with text and returns once it is on screen, or
// the error that kept it from appearing.
using ConsentOpener =
    std::function<core::Result<std::shared_ptr<ConsentDialog>>(const std::string& text)>;

// One notice on screen: it names the technician who will connect, counts
// down, and has a Cancel button.
class NoticeView {
 public:
  virtual ~NoticeView() = default;
  // Waits at most limit for the notice to end: true when it ended in any
  // other way than by running out its time (Cancel, the window closed),
  // false when it ran out. Fails with core::ErrTimeout when it has not ended
  // by then.
  [[nodiscard]] virtual core::Result<bool> Ended(core::Clock::duration limit) = 0;
  // Takes the notice down; never waits. Harmless once it has ended.
  virtual void Close() = 0;
  // As StatusView::ShownRect.
  [[nodiscard]] virtual std::optional<session::ScreenRect> ShownRect() = 0;
};

// Shows a notice for technician (the name as given) that runs out duration
// after it appeared, and returns once it is on screen, or the error that
// kept it from appearing.
using NoticeOpener = std::function<core::Result<std::shared_ptr<NoticeView>>(
    const std::string& technician, core::Clock::duration duration)>;

struct WindowsOptions {
  // Whether the person's login and admin prompts reach the technician's
  // picture anyway; when they do, the consent text does not warn that they
  // won't.
  bool elevated = false;
  IndicatorStarter startIndicator;  // unset: the indicator can never be shown
  ConsentOpener openConsent;        // unset: consent can never be asked
  NoticeOpener openNotice;          // unset: the notice can never be shown
  // How long ShowIndicator waits for the bar, HideIndicator for it to go,
  // and ShowTransfer for it to take a new text. Zero: 3 s, 2 s, 500 ms.
  core::Clock::duration startWait{};
  core::Clock::duration stopWait{};
  core::Clock::duration textWait{};
  // How much longer than its duration Notice waits for a notice to end;
  // zero: 2 s.
  core::Clock::duration noticeGrace{};
};

inline constexpr auto kIndicatorStartWait = std::chrono::seconds(3);
inline constexpr auto kIndicatorStopWait = std::chrono::seconds(2);
inline constexpr auto kIndicatorTextWait = std::chrono::milliseconds(500);
inline constexpr auto kNoticeGrace = std::chrono::seconds(2);

inline constexpr char kStatusWaiting[] = "Waiting for your technician";
inline constexpr char kStatusConnected[] = "Connected";

class Windows final : public session::UI,
                      public session::ConsentCanceller,
                      public session::TransferNotifier {
 public:
  // view may be null (screens then go nowhere). Starts with no code, the
  // status "Connecting to OVRIX" and not live.
  Windows(std::shared_ptr<StatusView> view, WindowsOptions options);
  Windows(const Windows&) = delete;
  Windows& operator=(const Windows&) = delete;

  // session::UI.
  [[nodiscard]] core::Result<bool> Consent(const std::string& technician,
                                           const std::string& company) override;
  void HideIndicator() override;
  // Logs "code ready", never the code.
  void ShowCode(const std::string& code) override;
  // Waits at most startWait; on_fail may run inside this call.
  void ShowIndicator(const std::string& technician, std::function<void()> on_end,
                     std::function<void()> on_fail) override;
  void ShowStatus(const std::string& status) override;

  // session::ConsentCanceller: closes the open question as a refusal, if
  // there is one; never waits.
  void CancelConsent() override;

  // session::TransferNotifier: a transfer line on the indicator bar; an
  // empty text brings back the plain label. Waits at most textWait.
  void ShowTransfer(const std::string& text) override;

  // The notice before an unattended session: shows it for technician and
  // waits until it ends. True when the person cancelled it (Cancel, or the
  // window closed), false when it ran out after duration. Fails when it
  // could not be shown, and when it has not ended duration + noticeGrace
  // after it appeared (it is then taken down): a notice whose end cannot be
  // told never counts as ran out. Blocks the caller (never the GTK thread).
  [[nodiscard]] core::Result<bool> Notice(const std::string& technician,
                                          core::Clock::duration duration);

  // The rectangles of the shown indicator bar, the shown status window and
  // the shown notice, in that order; any may be missing.
  [[nodiscard]] std::vector<session::ScreenRect> OwnRects();

  // What the status window was last given.
  [[nodiscard]] Screen CurrentScreen();

 private:
  struct Bar {
    std::shared_ptr<IndicatorView> view;
    std::string technician;
  };

  // The one way the screen changes: change is applied under mu_, the view
  // is called after mu_ is released.
  void update(const std::function<Screen(Screen)>& change);

  const bool elevated_;
  const std::shared_ptr<StatusView> view_;
  const IndicatorStarter startIndicator_;
  const ConsentOpener openConsent_;
  const NoticeOpener openNotice_;
  const core::Clock::duration startWait_;
  const core::Clock::duration stopWait_;
  const core::Clock::duration textWait_;
  const core::Clock::duration noticeGrace_;

  std::mutex mu_;  // guards the four fields below
  std::shared_ptr<ConsentDialog> consent_;
  std::shared_ptr<NoticeView> notice_;
  std::optional<Bar> ind_;
  Screen screen_;
};

}  // namespace ovrix::ui

#endif  // OVRIX_UI_WINDOWS_H_
