// LAN-only mode on the media session (Part 2.5) over the in-memory WebRTC
// stack: the filters handed to the stack, the viewer's candidates, the
// selected-pair watch, the grace period after a refused address, gathering
// that finds no allowed address, and the media session keeping the policy it
// was made with whatever the session hears later.
#include <gtest/gtest.h>

#include "session_fixture.h"

namespace ovrix::session::testing {
namespace {

constexpr char kReason[] = "LAN-only mode is on. The technician and this PC must be on the same network.";
constexpr char kNotOnNetwork[] = "This PC isn't on an allowed network.";

const rtc::CandidatePair kAllowedPair{{"host", "192.168.1.10", 5000}, {"host", "192.168.1.20", 6000}};
const rtc::CandidatePair kOutsidePair{{"host", "192.168.1.10", 5000}, {"prflx", "203.0.113.5", 6000}};

rtc::CandidateInit Candidate(const std::string& address, const std::string& type = "host") {
  return rtc::CandidateInit{.candidate = "candidate:1 1 udp 2122260223 " + address + " 6000 typ " + type,
                            .sdp_mid = "0",
                            .sdp_mline_index = 0};
}

Signal RemoteCandidate(const std::string& address, const std::string& type = "host") {
  const rtc::CandidateInit c = Candidate(address, type);
  return Signal{.Type = "candidate",
                .Candidate = protocol::ICECandidate{c.candidate, c.sdp_mid, c.sdp_mline_index, {}},
                .Viewer = "v1"};
}

class LANTest : public OfferTest {
 protected:
  // A LAN-only viewer allowed 192.168.0.0/16, accepted, with its offer
  // answered; returns the connection, not yet connected.
  FakePeer* Answered(Config cfg = {}) {
    cfg.NewAPI = [api = api_]() -> core::Result<std::shared_ptr<rtc::API>> { return api; };
    screen_->Wire(cfg);
    cfg.Input = input_;
    cfg.ConsentTimeout = 1h;
    Start(std::move(cfg));
    sig_->Deliver(Hello("111"));
    sig_->Deliver(LANJoined());
    EXPECT_TRUE(WaitCall("consent Ann"));
    Accept();
    sig_->Deliver(Signal{.Type = "offer", .SDP = "offer-1", .Viewer = "v1"});
    EXPECT_TRUE(WaitSent(2));
    EXPECT_EQ(Last().Type, "answer");
    return api_->Last();
  }
  static Signal LANJoined() {
    return Signal{.Type = "peer-joined",
                  .Technician = "Ann",
                  .Viewer = "v1",
                  .LANOnly = true,
                  .LANAllow = {"192.168.0.0/16"}};
  }
  // The media session is gone and the viewer was told why.
  void ExpectRefused(const std::string& status = kReason) {
    EXPECT_TRUE(WaitCall("status " + status));
    EXPECT_TRUE(sig_->sent.WaitUntil([](const std::vector<Signal>& v) {
      return !v.empty() && v.back() == Signal{.Type = "rejected", .Message = kReason, .Viewer = "v1"};
    }));
    EXPECT_EQ(session_->TestMedia(), nullptr);
    EXPECT_EQ(api_->closes->load(), 1);
  }
};

// The mended fault: the same viewer announced again without lanOnly clears
// the session's policy, but the connection made under LAN-only keeps its own.
TEST_F(LANTest, AReannouncedViewerWithoutLANOnlyDoesNotLiftTheMediaPolicy) {
  FakePeer* peer = Answered();
  ASSERT_NE(peer, nullptr);
  sig_->Deliver(Signal{.Type = "peer-joined", .Technician = "Ann", .Viewer = "v1"});
  Drain();

  // A candidate outside the ranges is still refused...
  sig_->Deliver(RemoteCandidate("203.0.113.5", "srflx"));
  EXPECT_TRUE(WaitLog("LAN-only: a candidate outside the allowed ranges was refused"));
  Drain();
  {
    std::lock_guard lock(peer->mu);
    EXPECT_TRUE(peer->remote_candidates.empty());
  }

  // ...and so is a pair outside them at the first "connected".
  {
    std::lock_guard lock(peer->mu);
    peer->selected = kOutsidePair;
  }
  peer->on_state(rtc::PeerState::kConnected);
  EXPECT_TRUE(WaitLog("LAN-only: refused the pair host\u2192prflx 203.0.113.5"));
  ExpectRefused();
  EXPECT_FALSE(Has(ui_->calls.Get(), "indicator Ann"));
  EXPECT_FALSE(Has(ui_->calls.Get(), "status Connected (LAN-only)"));
}

}  // namespace
}  // namespace ovrix::session::testing
