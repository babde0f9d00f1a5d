// From an accepted viewer's offer to a live media session: answering,
// trading candidates, following the connection state, the indicator and
// going live.
#include <atomic>
#include <utility>

#include "core/log.h"
#include "session/media.h"
#include "session/session.h"
#include "session/texts.h"

namespace ovrix::session {

using namespace texts;

using protocol::Signal;

namespace {

// Fields are matched by position here and in FromInit, so both lists must keep the order of the
// struct they fill.
rtc::CandidateInit ToInit(const protocol::ICECandidate& c) {
  return {c.Candidate, c.SDPMid, c.SDPMLineIndex, c.UsernameFragment};
}

protocol::ICECandidate FromInit(const rtc::CandidateInit& c) {
  return {c.candidate, c.sdp_mid, c.sdp_mline_index, c.username_fragment};
}

}  // namespace

core::Result<std::shared_ptr<Media>> Session::makeMedia() {
  core::Result<std::shared_ptr<mediaSession>> m = newMedia(*this);
  if (!m) return core::Fail(m.error());
  return std::shared_ptr<Media>(std::move(*m));
}

// The first offer after consent makes the media session; later ones find media_ set and are
// answered by the same connection.
void Session::onOffer(const std::string& sdp) {
  if (!accepted_) {
    core::Logf("offer ignored: no consent for it");
    // While the person is still being asked, an early offer is dropped without a rejection, so the
    // open question stands.
    if (viewer_ && !asking_) reject(viewer_->id, kNewRequestNeeded);
    return;
  }
  if (!media_) {
    offer_by_.Stop();
    if (lan_ && !lan_->usable()) {
      // Copied first, so that the rejection does not depend on viewer_ outlasting dropConsent.
      const std::string id = viewer_->id;
      dropConsent();
      reject(id, kLANOnlyReason);
      ui_->ShowStatus(kNoNetworkSettings);
      return;
    }
    core::Result<std::shared_ptr<Media>> made = makeMedia();
    if (!made) {
      core::Logf("peer connection: {}", made.error());
      const std::string id = viewer_ ? viewer_->id : std::string();
      dropConsent();
      reject(id, kCouldNotStart);
      return;
    }
    media_ = std::move(*made);
  }
  // This share keeps the media session alive through Answer even if media_ is reset or replaced.
  const std::shared_ptr<Media> m = media_;
  core::Result<std::string> answer = m->Answer(sdp);
  if (!answer) {
    core::Logf("offer: {}", answer.error());
    // A failed offer on a connection that has already worked leaves it running; only one that
    // never connected is ended.
    if (!m->EverConnected()) endMedia(kCouldNotStart, "");
    return;
  }
  // The answer goes out only if this is still the current media session and its viewer is still
  // the current one.
  if (media_ == m && viewer_ && viewer_->id == m->ViewerID()) {
    send(Signal{.Type = "answer", .SDP = *answer, .Viewer = m->ViewerID()});
  }
}

void Session::onRemoteCandidate(const Signal& m) {
  // Candidates that arrive before the media session exists are dropped, not queued.
  if (!accepted_ || !media_ || !m.Candidate) return;
  // The media session's own policy decides, never the session's current one:
  // the viewer may have been announced again since.
  if (const LANPolicy* lan = media_->LAN(); lan && !lan->candidateOK(m.Candidate->Candidate)) {
    // Browsers put mDNS names ending in .local in place of local addresses, so refusing those is
    // routine and not logged. The trailing space matches the end of the address field.
    if (m.Candidate->Candidate.find(".local ") == std::string::npos) {
      core::Logf("LAN-only: a candidate outside the allowed ranges was refused");
    }
    return;
  }
  if (core::Status added = media_->AddRemoteCandidate(ToInit(*m.Candidate)); !added) {
    core::Logf("candidate: {}", added.error());
  }
}

void Session::sendCandidate(const std::shared_ptr<Media>& media,
                            const rtc::CandidateInit& candidate) {
  // Drops late candidates from a replaced media session or for a viewer who is no longer current.
  if (media != media_ || !viewer_ || viewer_->id != media->ViewerID()) return;
  send(Signal{.Type = "candidate", .Candidate = FromInit(candidate), .Viewer = media->ViewerID()});
}

void Session::onPeerState(const std::shared_ptr<Media>& media, rtc::PeerState state) {
  if (media != media_) return;
  core::Logf("connection: {}", rtc::StateName(state));
  switch (state) {
    case rtc::PeerState::kConnected:
      // The setup below happens on the first connection only. A reconnect skips to the keyframe
      // request, with the indicator, stream and watchers left as they are.
      if (!media->EverConnected()) {
        const std::optional<rtc::CandidatePair> pair = media->SelectedPair();
        std::string route = pairRoute(pair).text;
        if (const LANPolicy* lan = media->LAN()) {
          const PairCheck check = lanPairOK(*lan, pair);
          // Checked ahead of MarkConnected, so a refused pair never counts as connected and
          // neither indicator nor input is opened for it.
          if (!check.allowed) {
            core::Logf("LAN-only: refused the pair {}", check.route);
            lanRefuse(media);
            return;
          }
          route = check.route;
        }
        core::Logf("route: {}", route);
        media->MarkConnected();
        if (unattended()) {
          // The indicator is up already; a stop asked for meanwhile wins.
          live_.store(media);
          // Read after the store to live_: a stop raised earlier is seen here, and one raised
          // later can find the media session in live_.
          if (halting_.load()) {
            media->Halt();
            return;
          }
        } else if (!indicate(media)) {
          return;
        }
        goLive(media);
      }
      // A viewer coming back has missed frames and cannot decode until a keyframe arrives. The
      // queue holds one request, so extra ones are dropped.
      media->RequestKeyframe();
      return;
    case rtc::PeerState::kDisconnected:
      // ICE can recover from this state, so the connection is kept. Input is let go because the
      // viewer's key and button releases may not arrive.
      media->ReleaseInput();
      return;
    case rtc::PeerState::kFailed:
    case rtc::PeerState::kClosed:
      // Under a LAN-only policy, failing before ever connecting is reported as a policy refusal;
      // otherwise the connection is reported lost.
      if (!media->LANOnly() || media->EverConnected()) {
        endMedia("", kConnectionLost);
      } else {
        lanRefuse(media);
      }
      return;
    case rtc::PeerState::kNew:
    case rtc::PeerState::kConnecting:
      return;
  }
}

// The callbacks can fire inside ShowIndicator or long after it. Each halts the media session at
// once on the calling thread and posts the rest to the event loop; the two flags let this method
// notice a callback that fired before it returned.
bool Session::indicate(const std::shared_ptr<Media>& media) {
  media->MarkIndicated();
  auto ended = std::make_shared<std::atomic<bool>>(false);
  auto failed = std::make_shared<std::atomic<bool>>(false);
  // Held weakly so that the indicator's callbacks do not keep an ended media session alive.
  const std::weak_ptr<Media> weak = media;
  auto on_end = [this, loop = loop_, weak, ended] {
    ended->store(true);
    if (auto m = weak.lock()) m->Halt();
    loop->Post([this, weak] {
      if (auto m = weak.lock(); m && m == media_) (void)finish(kPersonEnded);
    });
  };
  auto on_fail = [this, loop = loop_, weak, failed] {
    failed->store(true);
    if (auto m = weak.lock()) m->Halt();
    loop->Post([this, weak] {
      // By the time this runs, the direct path below or a new viewer may have changed media_, and
      // then there is nothing left to end.
      if (auto m = weak.lock(); m && m == media_)
        endMedia(kNoticeFailedReason, kNoticeFailedStatus);
    });
  };
  ui_->ShowIndicator(media->Technician(), std::move(on_end), std::move(on_fail));
  // Tested before ended, so a failed indicator decides the outcome when both callbacks have fired.
  if (failed->load()) {
    core::Logf("indicator not up, ending the session");
    endMedia(kNoticeFailedReason, kNoticeFailedStatus);
    return false;
  }
  if (ended->load()) {
    (void)finish(kPersonEnded);
    return false;
  }
  return true;
}

void Session::goLive(const std::shared_ptr<Media>& media) {
  // Without Input the session still streams; the person is only told that it is view-only.
  if (!cfg_.Input) {
    core::Logf("input: no way to inject mouse and keyboard, the session is view-only");
    ui_->ShowStatus(media->LANOnly() ? kStatusLANOnlyViewOnly : kStatusViewOnly);
  } else if (media->LANOnly()) {
    ui_->ShowStatus(kLANOnlyConnected);
  }
  media->SetLive(true);
  // A prompt already open at this point holds input back until the hold is lifted.
  if (asking_) media->SetHold(true);
  media->StartStream();
  // The watcher calls OwnRects on its passes without checking it, so it must not start when none
  // is set.
  if (cfg_.OwnRects) media->WatchOwn();
  media->StartClipboard();
}

void Session::lanRefuse(const std::shared_ptr<Media>& media) {
  if (media != media_) return;
  // Halted first, so the connection is stopped before the rest of the session is wound up.
  media->Halt();
  endMedia(kLANOnlyReason, kLANOnlyReason);
}

void Session::lanGatheredNone(const std::shared_ptr<Media>& media) {
  // Once connected, a gathering result without allowed addresses no longer matters.
  if (media != media_ || media->EverConnected()) return;
  core::Logf("LAN-only: no address of this PC is inside the allowed ranges");
  media->Halt();
  endMedia(kLANOnlyReason, kNotOnAllowedNetwork);
}

}  // namespace ovrix::session
