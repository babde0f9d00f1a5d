// Unattended mode: the notice instead of the consent dialog, the pinned
// viewer certificate, and an end that stops the event loop for good.
#include <chrono>
#include <utility>

#include "core/log.h"
#include "passkey/passkey.h"
#include "session/session.h"
#include "session/texts.h"

namespace ovrix::session {

using namespace texts;
using namespace std::chrono_literals;

using protocol::Signal;

namespace {

// Input more recent than this means someone is at the PC.
constexpr auto kRecentInput = 120s;
constexpr auto kNoticeFor = 10s;
// The company every viewer is shown with.
constexpr char kCompany[] = "OVRIX";
// How long the end waits for the final "leave" before the loop stops.
constexpr auto kQuitWait = 3s;
constexpr std::string_view kFingerprintLine = "a=fingerprint:";

std::string_view TrimSpace(std::string_view s) {
  constexpr std::string_view kSpace = " \t\r\n\v\f";
  const std::size_t first = s.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(kSpace) - first + 1);
}

long long WholeSeconds(core::Clock::duration d) {
  return std::chrono::duration_cast<std::chrono::seconds>(d).count();
}

}  // namespace

bool OfferApproved(std::string_view sdp, std::string_view pinned) {
  const core::Result<std::string> want = passkey::NormalizeFingerprint(pinned);
  if (!want) return false;
  std::optional<std::string> seen;
  while (!sdp.empty()) {
    const std::size_t end = sdp.find('\n');
    std::string_view line = sdp.substr(0, end);
    sdp = end == std::string_view::npos ? std::string_view() : sdp.substr(end + 1);
    while (line.ends_with('\r'))
      line.remove_suffix(1);
    if (!line.starts_with(kFingerprintLine)) continue;
    core::Result<std::string> got =
        passkey::NormalizeFingerprint(TrimSpace(line.substr(kFingerprintLine.size())));
    if (!got || (seen && *seen != *got)) return false;
    seen = std::move(*got);
  }
  return seen && *seen == *want;
}

void Session::unattendedPeerJoined(const Signal& m) {
  const session::Unattended& u = *cfg_.Unattended;
  viewerGone();
  setNetwork(m);
  viewer_ = ViewerInfo{m.Viewer, u.Technician, kCompany};
  if (u_started_) {
    acceptViewer();
    return;
  }
  if (u_noticing_) return;  // the notice's outcome decides

  if (!u.RecentInput) {
    core::Logf("no way to tell the last input, no notice");
  } else if (core::Result<core::Clock::duration> idle = u.RecentInput(); !idle) {
    core::Logf("recent input: {}", idle.error());
    core::Logf("no way to tell the last input, no notice");
  } else if (*idle < kRecentInput) {
    core::Logf("last input {}s ago, showing the notice", WholeSeconds(*idle));
    u_noticing_ = true;
    // Detachable: the notice keeps only its own hook and the loop, and
    // reaches the session by posting, which fails once the loop has ended.
    spawn(
        [this, loop = loop_, notice = u.Notice, technician = u.Technician] {
          core::Result<bool> cancelled =
              notice
                  ? notice(technician, kNoticeFor)
                  : core::Result<bool>(core::Fail(core::Error::New("no way to show the notice")));
          (void)loop->Post([this, cancelled = std::move(cancelled)] {
            if (cancelled) {
              onNotice(*cancelled, std::nullopt);
            } else {
              onNotice(false, cancelled.error());
            }
          });
        },
        /*detachable=*/true);
    return;
  } else {
    core::Logf("last input {}s ago, no notice", WholeSeconds(*idle));
  }
  unattendedStart();
}

void Session::onNotice(bool cancelled, const std::optional<core::Error>& err) {
  u_noticing_ = false;
  if (over_.load()) return;
  if (!err && !cancelled) {
    unattendedStart();
    return;
  }
  if (err) {
    core::Logf("notice: {}", *err);
  } else {
    core::Logf("cancelled by the person at the PC");
  }
  if (viewer_) reject(viewer_->id, kNoticeCancelled);
  (void)endUnattended(kOutcomeRefused, "");
}

void Session::unattendedStart() {
  const session::Unattended& u = *cfg_.Unattended;
  auto on_end = [this, loop = loop_] {
    haltLive();
    (void)loop->Post([this] { (void)endUnattended(kOutcomeBye, kPersonEnded); });
  };
  auto on_fail = [this, loop = loop_] {
    indicator_down_.store(true);
    haltLive();
    (void)loop->Post([this] { (void)endUnattended(kOutcomeFailed, kNoticeFailedReason); });
  };
  ui_->ShowIndicator(u.Technician, std::move(on_end), std::move(on_fail));
  if (indicator_down_.load()) {
    core::Logf("indicator not up, ending the session");
    (void)endUnattended(kOutcomeFailed, kNoticeFailedReason);
    return;
  }
  u_started_ = true;
  u_indicated_ = true;
  core::Logf("unattended session allowed");
  if (u.Started) u.Started();
  if (viewer_) acceptViewer();
}

bool Session::unattendedOffer(const std::string& sdp) {
  if (!viewer_ || !accepted_) {
    core::Logf("offer ignored: not accepted yet");
    return false;
  }
  if (OfferApproved(sdp, cfg_.Unattended->ViewerFP)) {
    if (media_ && media_->ViewerID() != viewer_->id) {
      endMedia("", "");
      accepted_ = true;  // ending the earlier viewer's session dropped it
    }
    return true;
  }
  core::Logf("offer refused: not the approved viewer certificate");
  reject(viewer_->id, kNotApprovedViewer);
  (void)endUnattended(kOutcomeRefused, kNotApprovedViewer);
  return false;
}

void Session::haltLive() {
  halting_.store(true);
  if (std::shared_ptr<Media> m = live_.load()) m->Halt();
}

std::shared_ptr<core::Signal> Session::endUnattended(const std::string& outcome,
                                                     const std::string& reason) {
  auto left = std::make_shared<core::Signal>();
  if (over_.exchange(true)) {
    left->Set();
    return left;
  }
  core::Logf("unattended session ended: {}", outcome);
  // The goodbye first, on a thread of its own, as when the attended session
  // finishes: closing the media and taking the bar down take seconds.
  std::optional<Signal> why;
  if (media_ && !reason.empty() && viewer_ && viewer_->id == media_->ViewerID() && !down_) {
    why = Signal{.Type = "rejected", .Message = reason, .Viewer = media_->ViewerID()};
  }
  leaving_ = left;
  spawn([this, why = std::move(why), left] {
    if (why) (void)sig_->Send(*why);
    (void)sig_->Send(Signal{.Type = "leave"});
    closeSignalling();
    left->Set();
  });
  spawn([this, left] {
    (void)left->WaitFor(kQuitWait);
    quit_.Set();
  });

  endMedia(reason, kStatusFinished, /*told=*/true);
  viewerGone();
  down_by_.Stop();
  if (std::exchange(u_indicated_, false)) ui_->HideIndicator();
  if (cfg_.Unattended->Ended) cfg_.Unattended->Ended(outcome);
  return left;
}

}  // namespace ovrix::session
