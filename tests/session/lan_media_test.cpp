// LAN-only mode on the media session over the in-memory WebRTC
// stack: the filters handed to the stack, the viewer's candidates, the
// selected-pair watch, the grace period after a refused address, gathering
// that finds no allowed address, and the media session keeping the policy it
// was made with whatever the session hears later.
#include <gtest/gtest.h>

#include "session_fixture.h"

namespace ovrix::session::testing {
namespace {

constexpr char kReason[] =
    "LAN-only mode is on. The technician and this PC must be on the same network.";
constexpr char kNotOnNetwork[] = "This PC isn't on an allowed network.";

const rtc::CandidatePair kAllowedPair{{"host", "192.168.1.10", 5000},
                                      {"host", "192.168.1.20", 6000}};
const rtc::CandidatePair kOutsidePair{{"host", "192.168.1.10", 5000},
                                      {"prflx", "203.0.113.5", 6000}};

rtc::CandidateInit Candidate(const std::string& address, const std::string& type = "host") {
  return rtc::CandidateInit{
      .candidate = "candidate:1 1 udp 2122260223 " + address + " 6000 typ " + type,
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
      return !v.empty() &&
             v.back() == Signal{.Type = "rejected", .Message = kReason, .Viewer = "v1"};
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

// What the stack is given: no ICE servers, both address filters, no mDNS;
// only allowed local addresses are gathered and sent; an allowed pair goes
// live with "Connected (LAN-only)".
TEST_F(LANTest, FiltersGatheringAndAnAllowedPairGoLive) {
  FakePeer* peer = Answered();
  ASSERT_NE(peer, nullptr);
  const rtc::Settings& s = peer->settings;
  EXPECT_TRUE(s.ice_servers.empty());
  EXPECT_FALSE(s.multicast_dns);
  ASSERT_TRUE(s.local_filter && s.remote_filter);

  EXPECT_EQ(peer->Gather({"192.168.1.10", "203.0.113.9", "127.0.0.1", "fe80::1"}), 1);
  ASSERT_TRUE(WaitSent(3));
  EXPECT_EQ(Last().Type, "candidate");
  ASSERT_TRUE(Last().Candidate.has_value());
  EXPECT_NE(Last().Candidate->Candidate.find(" 192.168.1.10 "), std::string::npos);

  // The viewer's candidates: inside (also as a mapped IPv6 address) taken,
  // outside dropped with a log line, mDNS names dropped silently.
  sig_->Deliver(RemoteCandidate("192.168.1.20"));
  sig_->Deliver(RemoteCandidate("::ffff:192.168.1.21"));
  sig_->Deliver(RemoteCandidate("203.0.113.5", "srflx"));
  sig_->Deliver(RemoteCandidate("abc.local"));
  EXPECT_TRUE(WaitLog("LAN-only: a candidate outside the allowed ranges was refused"));
  Drain();
  {
    std::lock_guard lock(peer->mu);
    ASSERT_EQ(peer->remote_candidates.size(), 2u);
  }
  int refused = 0;
  for (const std::string& line : log_->lines.Get())
    refused += line.starts_with("LAN-only: a candidate outside") ? 1 : 0;
  EXPECT_EQ(refused, 1);  // not the mDNS one

  peer->EmitSelectedPair(kAllowedPair);
  peer->on_state(rtc::PeerState::kConnected);
  EXPECT_TRUE(WaitCall("status Connected (LAN-only)"));
  EXPECT_TRUE(WaitCall("indicator Ann"));
  EXPECT_TRUE(WaitLog("route: host\u2192host 192.168.1.20"));
  EXPECT_NE(session_->TestMedia(), nullptr);
}

// The pair watch refuses a pair outside the ranges at any time: here a
// peer-reflexive remote address (never signalled) selected while live.
TEST_F(LANTest, ThePairWatchRefusesALaterPairOutsideTheRanges) {
  FakePeer* peer = Answered();
  ASSERT_NE(peer, nullptr);
  auto control = std::make_shared<FakeDataChannel>("input");
  peer->on_channel(control);
  control->on_open();
  peer->EmitSelectedPair(kAllowedPair);
  peer->on_state(rtc::PeerState::kConnected);
  ASSERT_TRUE(WaitCall("status Connected (LAN-only)"));
  auto media = std::dynamic_pointer_cast<mediaSession>(session_->TestMedia());
  ASSERT_NE(media, nullptr);
  EXPECT_TRUE(WaitFor([&] { return media->InputOpenForTest(); }));

  peer->EmitSelectedPair(kOutsidePair);
  // Halted at once, on the stack's thread.
  EXPECT_FALSE(media->InputOpenForTest());
  EXPECT_TRUE(media->token().stop_requested());
  EXPECT_TRUE(WaitLog("LAN-only: refused the pair host\u2192prflx 203.0.113.5"));
  ExpectRefused();
  EXPECT_TRUE(WaitCall("hide"));
  // No goodbye on the data channel: it would travel on the refused route.
  for (const protocol::Control& c : Controls(*control))
    EXPECT_NE(c.T, "bye");
}

// Before "connected": a refused pair ends the connection, and the late
// "connected" of that connection does nothing.
TEST_F(LANTest, ThePairWatchRefusesBeforeConnected) {
  FakePeer* peer = Answered();
  ASSERT_NE(peer, nullptr);
  const std::shared_ptr<Media> held = session_->TestMedia();  // keeps peer alive
  peer->EmitSelectedPair(kOutsidePair);
  ExpectRefused();
  peer->on_state(rtc::PeerState::kConnected);
  Drain();
  EXPECT_FALSE(Has(ui_->calls.Get(), "indicator Ann"));
  EXPECT_FALSE(Has(ui_->calls.Get(), "status Connected (LAN-only)"));
}

// A PC with no address in the ranges: gathering ends with no candidate.
TEST_F(LANTest, NoLocalAddressInTheRanges) {
  FakePeer* peer = Answered();
  ASSERT_NE(peer, nullptr);
  EXPECT_EQ(peer->Gather({"203.0.113.9", "10.0.0.5"}), 0);
  EXPECT_TRUE(WaitLog("LAN-only: no address of this PC is inside the allowed ranges"));
  ExpectRefused(kNotOnNetwork);
  EXPECT_EQ(sig_->sent.Get().size(), 3u);  // accepted, answer, rejected: no candidate
}

// Gathering that found an address ends without a word.
TEST_F(LANTest, GatheringThatFoundAnAddressEndsQuietly) {
  FakePeer* peer = Answered();
  ASSERT_NE(peer, nullptr);
  EXPECT_EQ(peer->Gather({"192.168.1.10"}), 1);
  ASSERT_TRUE(WaitSent(3));
  Drain();
  EXPECT_NE(session_->TestMedia(), nullptr);
  EXPECT_FALSE(
      Has(log_->lines.Get(), "LAN-only: no address of this PC is inside the allowed ranges\n"));
}

// A refused remote address (peer-reflexive: it reached the stack without
// signalling) starts the grace period once; with no allowed pair by its end
// the connection is refused.
TEST_F(LANTest, ARefusedAddressWithoutAnAllowedPairEndsAfterTheGrace) {
  Config cfg;
  cfg.lanRefuseGrace = 200ms;
  FakePeer* peer = Answered(std::move(cfg));
  ASSERT_NE(peer, nullptr);
  {
    std::lock_guard lock(peer->mu);
    peer->selected.reset();
  }
  EXPECT_FALSE(peer->EmitPeerReflexive("203.0.113.5"));
  EXPECT_FALSE(peer->EmitPeerReflexive("::ffff:203.0.113.6"));
  EXPECT_TRUE(peer->EmitPeerReflexive("192.168.1.20"));
  EXPECT_TRUE(WaitLog("LAN-only: refused the technician's address 203.0.113.5"));
  ExpectRefused();
  int told = 0;
  for (const std::string& line : log_->lines.Get())
    told += line.starts_with("LAN-only: refused the technician's address") ? 1 : 0;
  EXPECT_EQ(told, 1);  // only the first refusal of a connection is told
}

// The same with an allowed pair selected within the grace: nothing happens.
TEST_F(LANTest, AnAllowedPairWithinTheGraceConnectsNormally) {
  Config cfg;
  cfg.lanRefuseGrace = 200ms;
  FakePeer* peer = Answered(std::move(cfg));
  ASSERT_NE(peer, nullptr);
  {
    std::lock_guard lock(peer->mu);
    peer->selected.reset();
  }
  EXPECT_FALSE(peer->EmitPeerReflexive("::ffff:203.0.113.6"));
  EXPECT_TRUE(WaitLog("LAN-only: refused the technician's address 203.0.113.6"));  // as IPv4
  peer->EmitSelectedPair(kAllowedPair);
  std::this_thread::sleep_for(400ms);
  Drain();
  EXPECT_NE(session_->TestMedia(), nullptr);
  peer->on_state(rtc::PeerState::kConnected);
  EXPECT_TRUE(WaitCall("status Connected (LAN-only)"));
}

// A refused address after "connected" leaves a live connection alone.
TEST_F(LANTest, TheGraceNeverEndsAConnectionThatConnected) {
  Config cfg;
  cfg.lanRefuseGrace = 100ms;
  cfg.lanNoPairWatch = true;
  FakePeer* peer = Answered(std::move(cfg));
  ASSERT_NE(peer, nullptr);
  EXPECT_FALSE(peer->on_pair);  // the watch is off
  peer->on_state(rtc::PeerState::kConnected);
  ASSERT_TRUE(WaitCall("status Connected (LAN-only)"));
  {
    std::lock_guard lock(peer->mu);
    peer->selected.reset();
  }
  EXPECT_FALSE(peer->EmitPeerReflexive("203.0.113.5"));
  std::this_thread::sleep_for(300ms);
  Drain();
  EXPECT_NE(session_->TestMedia(), nullptr);
}

// A LAN-only connection that fails before it ever connected is refused.
TEST_F(LANTest, FailingBeforeConnectedIsARefusal) {
  FakePeer* peer = Answered();
  ASSERT_NE(peer, nullptr);
  peer->on_state(rtc::PeerState::kFailed);
  ExpectRefused();
}

// The policy of a connection is the one current at its creation: a LAN-only
// re-announcement with other ranges does not change it.
TEST_F(LANTest, TheMediaKeepsThePolicyOfItsCreation) {
  FakePeer* peer = Answered();
  ASSERT_NE(peer, nullptr);
  sig_->Deliver(Signal{.Type = "peer-joined",
                       .Technician = "Ann",
                       .Viewer = "v1",
                       .LANOnly = true,
                       .LANAllow = {"10.0.0.0/8"}});
  Drain();
  sig_->Deliver(RemoteCandidate("192.168.1.20"));
  sig_->Deliver(RemoteCandidate("10.1.2.3"));
  EXPECT_TRUE(WaitLog("LAN-only: a candidate outside the allowed ranges was refused"));
  Drain();
  {
    std::lock_guard lock(peer->mu);
    ASSERT_EQ(peer->remote_candidates.size(), 1u);
    EXPECT_NE(peer->remote_candidates[0].find("192.168.1.20"), std::string::npos);
  }
  peer->on_state(rtc::PeerState::kConnected);
  EXPECT_TRUE(WaitCall("status Connected (LAN-only)"));
}

// Without LAN-only nothing is filtered and no pair is watched.
TEST_F(OfferTest, WithoutLANOnlyNothingIsFiltered) {
  StartWithMedia();
  Accept();
  sig_->Deliver(Signal{.Type = "offer", .SDP = "offer-1", .Viewer = "v1"});
  ASSERT_TRUE(WaitSent(2));
  FakePeer* peer = api_->Last();
  ASSERT_NE(peer, nullptr);
  EXPECT_FALSE(peer->settings.local_filter || peer->settings.remote_filter);
  EXPECT_TRUE(peer->settings.multicast_dns);
  EXPECT_FALSE(peer->on_pair);
  EXPECT_EQ(peer->Gather({}), 0);  // nothing gathered is no refusal here
  Drain();
  EXPECT_NE(session_->TestMedia(), nullptr);
}

}  // namespace
}  // namespace ovrix::session::testing
