#include "session/media.h"

#include <chrono>
#include <utility>

#include "core/log.h"
#include "core/signal.h"
#include "core/thread.h"
#include "session/rtcp.h"
#include "session/sdp.h"
#include "session/texts.h"

namespace ovrix::session {

using namespace std::chrono_literals;

core::Result<std::shared_ptr<mediaSession>> newMedia(Session& s) {
  if (!s.viewer_) return core::Fail(core::Error::New("webrtc: no viewer to connect to"));
  if (!s.api_) {
    if (!s.cfg_.NewAPI) return core::Fail(core::Error::New("webrtc: no WebRTC stack configured"));
    core::Result<std::shared_ptr<rtc::API>> api = s.cfg_.NewAPI();
    if (!api) return core::Fail(api.error());
    s.api_ = std::move(*api);
  }

  rtc::Settings settings;
  settings.certificate = s.cfg_.Certificate;
  for (const protocol::ICEServer& server : s.ice_) {
    settings.ice_servers.push_back({server.URLs, server.Username, server.Credential});
  }
  // The policy current now is this connection's for good.
  const std::shared_ptr<const LANPolicy> lan =
      s.lan_ ? std::make_shared<const LANPolicy>(*s.lan_) : nullptr;
  // Whom the remote-address filter tells of a refusal: nobody until the
  // media session exists.
  struct Refusals {
    std::mutex mu;
    std::weak_ptr<mediaSession> media;
  };
  const auto refusals = std::make_shared<Refusals>();
  if (lan) {
    // Only host candidates from allowed addresses: no ICE servers, no mDNS names.
    settings.ice_servers.clear();
    settings.local_filter = [lan](std::span<const std::uint8_t> a) { return lan->okIP(a, false); };
    settings.remote_filter = [lan, refusals](std::span<const std::uint8_t> a) {
      if (lan->okIP(a, true)) return true;
      if (core::Result<lanonly::Addr> addr = lanonly::Addr::FromBytes(a); addr) {
        std::shared_ptr<mediaSession> m;
        {
          std::lock_guard lock(refusals->mu);
          m = refusals->media.lock();
        }
        if (m) m->lanRefused(addr->Unmap());
      }
      return false;
    };
    settings.multicast_dns = false;
  }
  core::Result<std::unique_ptr<rtc::PeerConnection>> pc = s.api_->NewPeerConnection(settings);
  if (!pc) return core::Fail(pc.error());

  std::shared_ptr<mediaSession> m(
      new mediaSession(s, std::move(*pc), s.viewer_->id, s.viewer_->technician, lan));
  {
    std::lock_guard lock(refusals->mu);
    refusals->media = m;
  }
  if (lan) m->watchLANPair();
  const std::weak_ptr<mediaSession> weak = m;
  const std::shared_ptr<Session::Loop> loop = s.loop_;
  Session* session = &s;  // used only by tasks, which run only while the loop runs
  m->xfer_ = std::make_shared<xfers>(
      s.cfg_, xfers::Owner{
                  .technician = m->technician_,
                  .token = m->stop_.get_token(),
                  .setPick =
                      [weak](bool pick) {
                        if (auto self = weak.lock()) self->setPick(pick);
                      },
                  .notify =
                      [weak, loop, session] {
                        // A thread of the WebRTC stack may tell: never wait for room.
                        Session::Loop::PostAside(loop, [weak, session] {
                          auto self = weak.lock();
                          if (!self || session->media_ != self || !self->indicated_) return;
                          if (auto* n = dynamic_cast<TransferNotifier*>(session->ui_.get())) {
                            n->ShowTransfer(self->xfer_->status());
                          }
                        });
                      },
              });
  m->pc_->OnLocalCandidate([weak, loop, session](std::optional<rtc::CandidateInit> c) {
    std::shared_ptr<mediaSession> self = weak.lock();
    if (!self) return;
    if (!c) {
      // Gathering ended. In LAN-only mode, with not one address in the
      // ranges, nothing can ever connect: say so.
      if (self->lan_ && self->local_candidates_.load() == 0) {
        Session::Loop::PostAside(loop, [session, self] { session->lanGatheredNone(self); });
      }
      return;
    }
    self->local_candidates_.fetch_add(1);
    loop->Post([session, self, c = std::move(*c)] { session->sendCandidate(self, c); });
  });
  m->pc_->OnStateChange([weak, loop, session](rtc::PeerState state) {
    std::shared_ptr<mediaSession> self = weak.lock();
    if (!self) return;
    loop->Post([session, self, state] { session->onPeerState(self, state); });
  });
  m->pc_->OnDataChannel([weak](std::shared_ptr<rtc::DataChannel> channel) {
    if (std::shared_ptr<mediaSession> self = weak.lock()) self->onDataChannel(channel);
  });
  return m;
}

mediaSession::mediaSession(Session& s, std::unique_ptr<rtc::PeerConnection> pc,
                           std::string viewer_id, std::string technician,
                           std::shared_ptr<const LANPolicy> lan)
    : s_(s),
      cfg_(s.cfg_),
      ui_(s.ui_),
      loop_(s.loop_),
      viewer_id_(std::move(viewer_id)),
      technician_(std::move(technician)),
      pc_(std::move(pc)),
      lan_(std::move(lan)) {}

mediaSession::~mediaSession() = default;

core::Result<std::string> mediaSession::answer(const std::string& offer) {
  if (core::Status s = pc_->SetRemoteOffer(offer); !s) {
    return core::Fail(core::Wrap("remote description", s.error()));
  }
  if (!track_added_) {
    core::Result<std::shared_ptr<rtc::RtcpReader>> reader = pc_->AddVideoTrack();
    if (!reader) return core::Fail(core::Wrap("add track", reader.error()));
    track_added_ = true;
    // The reader ends when the connection closes. It holds the loss queue
    // and only a weak reference to the media session, so it never keeps the
    // session alive nor has to be joined by it.
    core::Go([loss = loss_, weak = weak_from_this(), reader = std::move(*reader)] {
      readRTCP(*reader, *loss, [weak] {
        if (auto m = weak.lock()) m->requestKeyframe();
      });
    });
  }
  core::Result<std::string> sdp = pc_->CreateAnswer();
  if (!sdp) return core::Fail(core::Wrap("create answer", sdp.error()));
  if (core::Status s = pc_->SetLocalAnswer(*sdp); !s) {
    return core::Fail(core::Wrap("local description", s.error()));
  }
  return AnnounceLevel40(*sdp);
}

void mediaSession::onDataChannel(const std::shared_ptr<rtc::DataChannel>& channel) {
  const std::string& label = channel->Label();
  if (label == "input") {
    const std::weak_ptr<mediaSession> weak = weak_from_this();
    const std::weak_ptr<rtc::DataChannel> weak_channel = channel;
    channel->OnOpen([weak, weak_channel] {
      auto self = weak.lock();
      auto ch = weak_channel.lock();
      if (!self || !ch) return;
      protocol::State state;
      std::string text;
      {
        std::lock_guard lock(self->mu_);
        self->dc_ = ch;
        state = self->state_;
        text = self->state_text_;
      }
      if (self->cfg_.Testbuild) {
        (void)self->trySendControl(protocol::Control{.T = "caps", .Testbuild = true});
      }
      self->sendMonitors();
      if (!state.empty()) {
        (void)self->trySendControl(protocol::Control{.T = "state", .Text = text, .State = state});
      }
      // Without an injector the technician's mouse and keys go nowhere:
      // said once, when the channel that carries them opens.
      if (!self->cfg_.Input) self->notice(texts::kViewOnlyNotice);
    });
    channel->OnClose([weak, weak_channel, loop = s_.loop_, session = &s_] {
      auto self = weak.lock();
      if (!self) return;
      {
        // A closed channel is forgotten: nothing more is sent on it.
        std::lock_guard lock(self->mu_);
        if (self->dc_ && self->dc_ == weak_channel.lock()) self->dc_ = nullptr;
      }
      loop->Post([session, self] {
        if (session->media_ == self) session->endMedia("", "");
      });
    });
    channel->OnMessage([weak](std::span<const std::uint8_t> message, bool) {
      if (auto self = weak.lock()) self->onControl(message);
    });
    return;
  }
  // Files and clipboard text go to the transfer hub; a channel of any other
  // label gets no handler at all.
  if (label == "file" || label == "clipboard") xfer_->attach(channel, label == "clipboard");
}

bool mediaSession::trySendControl(const protocol::Control& message) {
  std::shared_ptr<rtc::DataChannel> dc;
  {
    std::lock_guard lock(mu_);
    dc = dc_;
  }
  if (!dc) return false;
  if (core::Status sent = dc->SendText(protocol::ToJSON(message)); !sent) {
    if (!core::Is(sent.error(), rtc::ErrChannelClosed))
      core::Logf("control send: {}", sent.error());
    return false;
  }
  return true;
}

void mediaSession::setLive(bool live) {
  bool open = false;
  std::uint64_t seq = 0;
  {
    std::lock_guard lock(input_mu_);
    live_ = live && !halted_;
    open = live_ && !hold_;
    seq = ++gate_seq_;
  }
  gateTransfers(open, "", seq);
}

void mediaSession::setHold(bool hold) {
  bool open = false;
  std::uint64_t seq = 0;
  {
    std::lock_guard lock(input_mu_);
    if (hold && cfg_.Input) cfg_.Input->ReleaseAll();
    hold_ = hold;
    open = live_ && !hold_;
    seq = ++gate_seq_;
  }
  gateTransfers(open, texts::kPromptStopsTransfer, seq);
}

void mediaSession::gateTransfers(bool open, const std::string& reason, std::uint64_t seq) {
  if (xfer_) xfer_->setGate(open, reason, seq);
}

void mediaSession::setPick(bool pick) {
  std::lock_guard lock(input_mu_);
  if (pick && cfg_.Input) cfg_.Input->ReleaseAll();
  pick_ = pick;
}

void mediaSession::releaseInput() {
  std::lock_guard lock(input_mu_);
  if (cfg_.Input) cfg_.Input->ReleaseAll();
}

void mediaSession::WatchOwn() {
  if (!cfg_.OwnRects) return;
  core::Go([self = shared_from_this()] { self->watchOwn(); });
}

bool mediaSession::InputOpenForTest() {
  std::lock_guard lock(input_mu_);
  return live_ && !hold_ && !pick_ && !halted_;
}

void mediaSession::halt() {
  stop_.request_stop();
  {
    std::lock_guard lock(input_mu_);
    halted_ = true;
  }
  setLive(false);
  releaseInput();
}

void mediaSession::close(const std::string& reason) {
  {
    std::lock_guard lock(mu_);
    lan_grace_.Stop();
  }
  {
    std::lock_guard lock(input_mu_);
    live_ = false;
    if (cfg_.Input) cfg_.Input->ReleaseAll();
  }
  stop_.request_stop();
  if (xfer_) xfer_->shutdown();
  // A LAN-only connection whose route is refused (or was never allowed)
  // sends nothing more on it: the viewer has the reason through signalling.
  const bool route_ok = !lan_ || lanPairOK(pc_->SelectedPair()).allowed;
  if (!reason.empty() && route_ok) sendBye(reason);

  // Closing can take long (the stack tears down DTLS and ICE): give it a
  // thread and wait a bounded time.
  auto closed = std::make_shared<core::Signal>();
  core::Go([self = shared_from_this(), closed] {
    if (core::Status s = self->pc_->Close(); !s) core::Logf("close: {}", s.error());
    closed->Set();
  });
  if (!closed->WaitFor(kCloseLimit)) core::Logf("peer connection is slow to close");
}

PairCheck mediaSession::lanPairOK(const std::optional<rtc::CandidatePair>& pair) const {
  if (!lan_) return {pairRoute(pair).text, true};
  return session::lanPairOK(*lan_, pair);
}

void mediaSession::watchLANPair() {
  if (cfg_.lanNoPairWatch) return;
  pc_->OnSelectedPairChange([weak = weak_from_this()](const rtc::CandidatePair& pair) {
    if (auto self = weak.lock()) self->onLANPair(pair);
  });
}

void mediaSession::onLANPair(const rtc::CandidatePair& pair) {
  const PairCheck check = lanPairOK(pair);
  if (check.allowed) return;
  core::Logf("LAN-only: refused the pair {}", check.route);
  halt();
  Session* session = &s_;  // used only by the task, which runs only while the loop runs
  Session::Loop::PostAside(loop_,
                           [session, self = shared_from_this()] { session->lanRefuse(self); });
}

void mediaSession::lanRefused(const lanonly::Addr& addr) {
  if (lan_refused_once_.exchange(true)) return;
  core::Logf("LAN-only: refused the technician's address {}", addr.ToString());
  Session* session = &s_;  // used only by the task, which runs only while the loop runs
  core::Timer timer =
      core::AfterFunc(cfg_.lanRefuseGrace, [weak = weak_from_this(), loop = loop_, session] {
        std::shared_ptr<mediaSession> self = weak.lock();
        if (!self) return;
        loop->Post([session, self] {
          if (session->media_ != self || self->ever_connected_) return;
          if (self->lanPairOK(self->pc_->SelectedPair()).allowed) return;
          session->lanRefuse(self);
        });
      });
  std::lock_guard lock(mu_);
  lan_grace_ = timer;
}

void mediaSession::sendBye(const std::string& reason) {
  std::shared_ptr<rtc::DataChannel> dc;
  {
    std::lock_guard lock(mu_);
    dc = dc_;
  }
  if (!dc) return;
  (void)trySendControl(protocol::Control{.T = "bye", .Text = reason});
  const core::Deadline until = core::DeadlineAfter(200ms);
  while (dc->BufferedAmount() > 0 && core::Clock::now() < until)
    std::this_thread::sleep_for(5ms);
  std::this_thread::sleep_for(20ms);
}

}  // namespace ovrix::session
