// Asking the person at the PC, and what the answer starts.
#include <utility>

#include "core/log.h"
#include "session/session.h"
#include "session/texts.h"

namespace ovrix::session {

using namespace texts;

using protocol::Signal;

namespace {
constexpr auto kCancelRetry = std::chrono::milliseconds(100);
}  // namespace

// One consent request.
struct Session::Ask {
  explicit Ask(ViewerInfo v) : viewer(std::move(v)) {}
  const ViewerInfo viewer;
  core::Timer timer;       // the consent time-out (loop only)
  core::Signal cancelled;  // the request was withdrawn
  core::Signal returned;   // the dialog has returned
};

void Session::startAsk(const ViewerInfo& viewer) {
  auto ask = std::make_shared<Ask>(viewer);
  std::shared_ptr<Ask> previous = std::exchange(last_ask_, ask);
  asking_ = ask;
  if (media_) media_->SetHold(true);

  ask->timer = core::AfterFunc(cfg_.ConsentTimeout, [this, loop = loop_, ask] {
    loop->Post([this, ask] { onAnswer(ask, false, std::nullopt); });
  });

  // Detachable: it reaches the session only through the loop, which refuses
  // tasks once it has ended.
  spawn(
      [this, loop = loop_, ui = ui_, ask, previous, overlap = cfg_.dialogOverlap] {
        // An earlier dialog may still be on screen: give it a moment to go.
        if (previous) (void)previous->returned.WaitFor(overlap);
        if (ask->cancelled.IsSet()) {
          ask->returned.Set();
          return;
        }
        core::Result<bool> answer = ui->Consent(ask->viewer.technician, ask->viewer.company);
        ask->returned.Set();
        loop->Post([this, ask, answer = std::move(answer)] {
          if (answer) {
            onAnswer(ask, *answer, std::nullopt);
          } else {
            onAnswer(ask, false, answer.error());
          }
        });
      },
      /*detachable=*/true);
}

void Session::closeAsk() {
  if (!asking_) return;
  const std::shared_ptr<Ask> ask = std::exchange(asking_, nullptr);
  ask->timer.Stop();
  ask->cancelled.Set();
  if (media_) media_->SetHold(false);

  if (dynamic_cast<ConsentCanceller*>(ui_.get()) == nullptr) return;
  spawn(
      [loop = loop_, ui = ui_, ask] {
        auto* canceller = dynamic_cast<ConsentCanceller*>(ui.get());
        while (!ask->returned.IsSet() && !loop->events.Closed()) {
          canceller->CancelConsent();
          (void)ask->returned.WaitFor(kCancelRetry);
        }
      },
      /*detachable=*/true);
}

void Session::onAnswer(const std::shared_ptr<Ask>& ask, bool allowed,
                       const std::optional<core::Error>& err) {
  if (ask != asking_) return;
  closeAsk();
  if (err) {
    core::Logf("consent: {}", *err);
    reject(ask->viewer.id, kConsentFailedReason);
    ui_->ShowStatus(kConsentFailedStatus);
    return;
  }
  if (allowed) {
    endMedia("", "");
    acceptViewer();
    return;
  }
  reject(ask->viewer.id, "");
}

void Session::acceptViewer() {
  if (!viewer_) return;
  accepted_ = true;
  offer_by_.Stop();
  offer_by_ = core::AfterFunc(cfg_.ConsentTimeout, [this, loop = loop_, id = viewer_->id] {
    loop->Post([this, id] {
      if (!accepted_ || media_ || !viewer_ || viewer_->id != id) return;
      dropConsent();
      reject(id, kNoConnectionInTime);
    });
  });
  send(Signal{.Type = "accepted", .Viewer = viewer_->id});
}

void Session::dropConsent() {
  accepted_ = false;
  offer_by_.Stop();
  offer_by_ = {};
}

}  // namespace ovrix::session
