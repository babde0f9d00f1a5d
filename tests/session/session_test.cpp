/*
 * Runs a real Session against a scripted signaller, a fake UI and, for OfferTest, an in-memory
 * WebRTC stack, and checks what it sends, shows and closes. The test thread delivers server
 * messages or fires peer callbacks while Run works on its own thread, so expected results are
 * waited for. That something did not happen is checked after a Drain, a later marker message or a
 * count of Recv calls shows that the earlier input has been handled. In the offer tests the first
 * message sent is the answer to the consent request, and the reply to the offer follows it. Tests
 * that loop over cases replace the fakes before each Start and call Stop before the next round.
 */
#include "session/session.h"

#include <gtest/gtest.h>

#include <future>

#include "session_fixture.h"

namespace ovrix::session {
namespace {

using namespace std::chrono_literals;
using namespace ovrix::session::testing;
using protocol::Signal;
// Covers a server that never says hello. The retry delay doubles from 1s and stops growing at 15s:
// 1, 2, 4, 8, 15, 15. The fixture's sleep records these values but waits only 1ms, so the test
// does not take 45 seconds.
TEST_F(SessionTest, ServerUnreachableFromTheStart) {
  Config cfg;
  // Start replaces only a zero window with an hour, so this short one stays and can run out within
  // the test.
  cfg.ResumeWindow = 30ms;
  // The losses are queued before Run starts, so the session meets six failures in a row without a
  // hello between them.
  for (int i = 0; i < 6; ++i)
    sig_->Lose();
  Start(cfg);
  ASSERT_TRUE(WaitLog("signalling gone too long"));
  // The log line and the delays are separate events: the window may end before the sixth retry, so
  // each has its own wait.
  ASSERT_TRUE(delays_.WaitUntil([](const auto& v) { return v.size() == 6; }));
  EXPECT_EQ(delays_.Get(), (std::vector<core::Clock::duration>{1s, 2s, 4s, 8s, 15s, 15s}));
  EXPECT_TRUE(WaitLog("signalling: fake: connection lost"));
  // Lets tasks already queued finish, so that a second status, if one were coming, would be in the
  // list compared below.
  Drain();
  // One status while down; the window's end changes nothing that is shown.
  EXPECT_EQ(ui_->calls.Get(),
            (std::vector<std::string>{"status Can't reach the server. Trying again..."}));
}

// A hello carrying the code already in use means the room survived. The running media session is
// kept, and messages queued during the gap go out in the order they were given.
TEST_F(SessionTest, ReconnectInTimeWithTheSameCode) {
  Start();
  auto media = std::make_shared<FakeMedia>("v1", "Ann", /*connected=*/true);
  session_->TestSetMedia(media);
  sig_->Deliver(Hello("111"));
  ASSERT_TRUE(WaitCall("code 111"));
  sig_->Lose();
  // A recorded delay proves that the session has noticed the loss. Sending earlier could put the
  // messages on the connection that is still up, and nothing would be held.
  ASSERT_TRUE(delays_.WaitUntil([](const auto& v) { return !v.empty(); }));
  for (const char* t : {"one", "two", "three"})
    session_->TestSend(Signal{.Type = t});
  // An empty sent list means something only once the loop has got through the work queued so far.
  Drain();
  EXPECT_TRUE(sig_->sent.Get().empty());  // held while down

  sig_->Deliver(Hello("111"));
  ASSERT_TRUE(WaitSent(3));
  const auto sent = sig_->sent.Get();
  EXPECT_EQ(sent[0].Type, "one");
  EXPECT_EQ(sent[1].Type, "two");
  EXPECT_EQ(sent[2].Type, "three");
  const auto calls = ui_->calls.Get();
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "code 111"), 2);            // shown again
  EXPECT_FALSE(Has(calls, "status Can't reach the server. Trying again..."));  // media was live
  EXPECT_FALSE(media->closed.Get().has_value());
}

// The code changes from 111 to 222 across the gap, so the old room is gone. Even a connected media
// session is closed then, and messages queued for the old room must not reach the new one.
TEST_F(SessionTest, ReconnectWithAnotherCodeDropsTheRoom) {
  Start();
  auto media = std::make_shared<FakeMedia>("v1", "Ann", /*connected=*/true);
  sig_->Deliver(Hello("111"));
  ASSERT_TRUE(WaitCall("code 111"));
  session_->TestSetMedia(media);
  sig_->Lose();
  ASSERT_TRUE(delays_.WaitUntil([](const auto& v) { return !v.empty(); }));
  // Queued while the line is down. If the outbox survived the change of code, this would be sent
  // after the hello with 222.
  session_->TestSend(Signal{.Type = "stale"});
  sig_->Deliver(Hello("222"));
  ASSERT_TRUE(WaitCall("code 222"));
  EXPECT_TRUE(WaitLog("the server has lost this room"));
  EXPECT_TRUE(WaitCall("status The connection to the server was lost, so the session has ended."));
  EXPECT_TRUE(media->closed.Get().has_value());
  Drain();
  EXPECT_TRUE(sig_->sent.Get().empty());  // the outbox went with the room
}

// The outbox holds 64 messages and refuses newcomers when full, rather than pushing out old ones.
// Of the 70 sent here, 0 to 63 arrive and 64 to 69 are dropped.
TEST_F(SessionTest, OutboxKeepsTheFirst64InOrder) {
  Start();
  sig_->Deliver(Hello("111"));
  ASSERT_TRUE(WaitCall("code 111"));
  sig_->Lose();
  ASSERT_TRUE(delays_.WaitUntil([](const auto& v) { return !v.empty(); }));
  for (int i = 0; i < 70; ++i)
    session_->TestSend(Signal{.Type = std::to_string(i)});
  sig_->Deliver(Hello("111"));
  ASSERT_TRUE(WaitSent(64));
  // WaitSent is satisfied by 64 or more, so the loop is drained before the exact size is checked;
  // a 65th message would show up by then.
  Drain();
  const auto sent = sig_->sent.Get();
  ASSERT_EQ(sent.size(), 64u);
  for (int i = 0; i < 64; ++i)
    EXPECT_EQ(sent[static_cast<std::size_t>(i)].Type, std::to_string(i));
}

// A message whose send fails is kept like one given while the line is down. The next hello sends
// it, even though the signaller reported no loss in between.
TEST_F(SessionTest, FailedSendsWaitForTheNextHello) {
  Start();
  sig_->Deliver(Hello("111"));
  ASSERT_TRUE(WaitCall("code 111"));
  sig_->failing_sends = true;
  session_->TestSend(Signal{.Type = "kept"});
  // The failure must have happened before sends are allowed again; otherwise the message could go
  // out at the first try and the test would not exercise the retry.
  EXPECT_TRUE(WaitLog("signalling send: fake: send failed"));
  sig_->failing_sends = false;
  sig_->Deliver(Hello("111"));
  ASSERT_TRUE(WaitSent(1));
  EXPECT_EQ(sig_->sent.Get()[0].Type, "kept");
}

// An "end" counts when it names no viewer or the viewer of the media session, connected or not. A
// "peer-left" closes the media only before it has connected, because a live connection does not
// need the signalling peer.
TEST_F(SessionTest, EndAndPeerLeft) {
  struct Case {
    const char* what;
    Signal message;
    bool connected;
    std::optional<std::string> status;  // nullopt: the media session is left alone
  };
  const Case cases[] = {
      {"end for everyone", Signal{.Type = "end"}, true,
       "The technician's access ended, so the session has closed."},
      {"end for this viewer", Signal{.Type = "end", .Viewer = "v1"}, false,
       "The technician's access ended, so the session has closed."},
      {"end for another viewer", Signal{.Type = "end", .Viewer = "v2"}, true, std::nullopt},
      {"peer-left before connecting", Signal{.Type = "peer-left"}, false, "The session has ended."},
      {"peer-left while connected", Signal{.Type = "peer-left"}, true, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each round gets new fakes, so calls and messages of the round before cannot satisfy its
    // waits.
    sig_ = std::make_shared<FakeSignaller>();
    ui_ = std::make_shared<FakeUI>();
    Start();
    auto media = std::make_shared<FakeMedia>("v1", "Ann", c.connected);
    session_->TestSetMedia(media);
    sig_->Deliver(c.message);
    // Messages are handled in order, so once the marker's status is shown, the message under test
    // has been dealt with. This makes the "left alone" cases conclusive without a timed wait.
    sig_->Deliver(Signal{.Type = "error", .Message = "marker"});
    ASSERT_TRUE(WaitCall("status marker"));
    const auto calls = ui_->calls.Get();
    if (c.status) {
      // Closed with an empty reason: the optional tells "closed without a reason" apart from "not
      // closed".
      EXPECT_EQ(media->closed.Get(), std::optional<std::string>(""));
      EXPECT_TRUE(Has(calls, "status " + *c.status));
    } else {
      EXPECT_FALSE(media->closed.Get().has_value());
    }
    // Start replaces session_ before it replaces runner_, so the old thread must be joined here,
    // or it would still be inside Run of a destroyed session.
    Stop();
  }
}

// A goodbye finishes the whole session only if no other viewer is waiting. With Bob's request
// open, Ann's goodbye ends just her media and the signalling stays up; when Bob's own media says
// goodbye, the session leaves and closes.
TEST_F(SessionTest, ByeFinishesOrEndsOnlyTheMedia) {
  Start();
  auto media = std::make_shared<FakeMedia>("v1", "Ann", true);
  session_->TestSetMedia(media);
  // Bob joins; his consent dialog stays open.
  sig_->Deliver(Signal{.Type = "peer-joined", .Technician = "Bob", .Viewer = "v2"});
  ASSERT_TRUE(WaitCall("consent Bob"));
  session_->ByeFrom(media);  // Ann's goodbye while Bob is in the room
  ASSERT_TRUE(WaitCall("status The session has ended."));
  // The status above has already been shown, so a full finish would differ from this outcome by
  // its "leave" and its close.
  EXPECT_TRUE(sig_->closes.Get() == 0);

  auto second = std::make_shared<FakeMedia>("v2", "Bob", true);
  session_->TestSetMedia(second);
  session_->ByeFrom(second);
  ASSERT_TRUE(sig_->closes.WaitUntil([](int n) { return n == 1; }));
  EXPECT_TRUE(WaitCall("status Session ended. You can close this window."));
  EXPECT_EQ(sig_->sent.Get().back().Type, "leave");
}

// Once finished, the session must not show a new code or ask for consent, even if the signaller
// still delivers messages.
TEST_F(SessionTest, MessagesAfterFinishAreIgnored) {
  // Keeps Recv running after the close, so that the two late messages really reach the session and
  // are turned away there.
  sig_->close_ends_recv = false;
  Start();
  sig_->Deliver(Hello("111"));
  ASSERT_TRUE(WaitCall("code 111"));
  session_->Quit(kWait);
  // No wait is needed: with the loop free, Quit returns after the finish has run, and "leave" is
  // already recorded.
  EXPECT_EQ(sig_->sent.Get().back().Type, "leave");
  sig_->Deliver(Hello("222"));
  sig_->Deliver(Signal{.Type = "peer-joined", .Technician = "Eve", .Viewer = "v9"});
  // Both messages were read and handed to the loop once Recv is called again.
  ASSERT_TRUE(sig_->recv_calls.WaitUntil([](int n) { return n >= 4; }));
  Drain();
  const auto calls = ui_->calls.Get();
  EXPECT_FALSE(Has(calls, "code 222"));
  EXPECT_FALSE(Has(calls, "consent Eve"));
  sig_->EndRecv();  // the closed signalling did not end Recv here; this does
}

// Quit posts the finish to the loop and waits no longer than its limit. Giving up the wait does
// not withdraw the task: it still runs when the loop is free again. With no loop left, Quit still
// returns.
TEST_F(SessionTest, QuitReturnsWithinItsLimitWhenTheLoopIsBusyOrGone) {
  Start();
  core::Signal release;
  // Occupies the loop so that the task of Quit has to queue behind it. The wait has a limit, so a
  // failing test cannot block the loop for good.
  ASSERT_TRUE(session_->post([&] { (void)release.WaitFor(kWait); }));
  session_->Quit(50ms);  // returns although the loop cannot take the task
  release.Set();
  ASSERT_TRUE(sig_->closes.WaitUntil([](int n) { return n == 1; }));  // the queued finish ran

  Stop();
  // Stop has joined the runner, so result_ can be read without waiting for returned_.
  EXPECT_TRUE(core::Is(result_.error(), core::ErrCancelled));
  // A false return tells the caller that the task was not taken, since no loop will run it.
  EXPECT_FALSE(session_->post([] {}));
  session_->Quit(50ms);  // the loop is gone
}

// There is one consent request at a time, and the latest viewer gets it. The answer given
// afterwards must count for v2 alone.
TEST_F(SessionTest, ASecondViewerWithdrawsTheFirstRequest) {
  Start();
  sig_->Deliver(Hello("111"));
  sig_->Deliver(Signal{.Type = "peer-joined", .Technician = "Ann", .Viewer = "v1"});
  ASSERT_TRUE(WaitCall("consent Ann"));
  sig_->Deliver(Signal{.Type = "peer-joined", .Technician = "Bob", .Viewer = "v2"});
  ASSERT_TRUE(WaitCall("consent Bob"));
  // Ann's dialog was closed before Bob's was shown, and its late "no"
  // answered nothing.
  const auto calls = ui_->calls.Get();
  const auto cancel = std::find(calls.begin(), calls.end(), "cancel");
  ASSERT_NE(cancel, calls.end());
  // Compares positions in the call list: the first dialog has to be withdrawn before the second
  // appears, so the two are never up together.
  EXPECT_LT(cancel - calls.begin(),
            std::find(calls.begin(), calls.end(), "consent Bob") - calls.begin());
  ui_->Answer(true);
  ASSERT_TRUE(WaitSent(1));
  Drain();
  // Compares the whole list, so a "rejected" for v1, caused by the withdrawn dialog, would fail
  // the test as well.
  EXPECT_EQ(sig_->sent.Get(), (std::vector<Signal>{Signal{.Type = "accepted", .Viewer = "v2"}}));
}

// Goes through the ways a consent request can end. A refusal and a timeout give the same plain
// "rejected"; a dialog that could not be shown also carries a message for the viewer and puts a
// status on this PC.
TEST_F(SessionTest, ConsentAnswers) {
  struct Case {
    const char* what;
    std::function<void(FakeUI&)> answer;
    Signal want;
    // The full UI call, with its "status " prefix. Null skips the check; it does not assert that
    // no status was shown.
    const char* status;
  };
  const Case cases[] = {
      {"allowed", [](FakeUI& ui) { ui.Answer(true); }, Signal{.Type = "accepted", .Viewer = "v1"},
       nullptr},
      {"declined", [](FakeUI& ui) { ui.Answer(false); }, Signal{.Type = "rejected", .Viewer = "v1"},
       nullptr},
      {"dialog failed", [](FakeUI& ui) { ui.Answer(core::Fail(core::Error::New("no desktop"))); },
       Signal{.Type = "rejected",
              .Message = "This PC couldn't show the request to the person there, so nothing was "
                         "started.",
              .Viewer = "v1"},
       "status A technician's request couldn't be shown on this PC."},
      {"timed out", [](FakeUI&) {}, Signal{.Type = "rejected", .Viewer = "v1"}, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    sig_ = std::make_shared<FakeSignaller>();
    ui_ = std::make_shared<FakeUI>();
    Config cfg;
    // Short enough for the unanswered case to run out during the test; the other cases answer as
    // soon as the dialog is up.
    cfg.ConsentTimeout = 100ms;
    Start(cfg);
    sig_->Deliver(Hello("111"));
    sig_->Deliver(
        Signal{.Type = "peer-joined", .Technician = "Ann", .Company = "Co", .Viewer = "v1"});
    ASSERT_TRUE(WaitCall("consent Ann"));
    c.answer(*ui_);
    ASSERT_TRUE(WaitSent(1));
    EXPECT_EQ(sig_->sent.Get()[0], c.want);
    if (c.status) {
      EXPECT_TRUE(WaitCall(c.status));
    }
    if (std::string(c.what) == "allowed") {
      // Accepted, and no offer came: refused once the wait is over.
      ASSERT_TRUE(WaitSent(2));
      EXPECT_EQ(
          sig_->sent.Get()[1],
          (Signal{.Type = "rejected", .Message = "No connection came in time.", .Viewer = "v1"}));
    }
    if (std::string(c.what) == "timed out") {
      // The dialog is still open when the time is up, so the session has to take it down itself.
      EXPECT_TRUE(WaitCall("cancel"));
    }
    Stop();
  }
}

// Offers, candidates and connection states, over the in-memory WebRTC stack.

TEST_F(OfferTest, OffersWithoutConsent) {
  // StartWithMedia stops at the open dialog with an hour to answer, so consent cannot time out
  // during the test.
  StartWithMedia();
  // While the dialog is open: logged, no reply.
  sig_->Deliver(Signal{.Type = "offer", .SDP = "v=0", .Viewer = "v1"});
  ASSERT_TRUE(WaitLog("offer ignored: no consent for it"));
  ui_->Answer(false);
  ASSERT_TRUE(WaitSent(1));
  // Being first in the list also shows that the offer made during the dialog got no reply: one
  // would have been recorded ahead of this refusal.
  EXPECT_EQ(sig_->sent.Get()[0], (Signal{.Type = "rejected", .Viewer = "v1"}));
  // Once the request is closed: the viewer is told a new one is needed.
  sig_->Deliver(Signal{.Type = "offer", .SDP = "v=0", .Viewer = "v1"});
  ASSERT_TRUE(WaitSent(2));
  EXPECT_EQ(Last(), (Signal{.Type = "rejected",
                            .Message = "This session has ended. A new request is needed.",
                            .Viewer = "v1"}));
  // Neither offer got as far as creating a peer connection.
  EXPECT_EQ(api_->Last(), nullptr);
}

// Another viewer in the room can neither make the connection of the one
// the person allowed nor feed it candidates.
TEST_F(OfferTest, OffersAndCandidatesOfAnotherViewerAreIgnored) {
  StartWithMedia();
  Accept();
  sig_->Deliver(Signal{.Type = "offer", .SDP = "offer-x", .Viewer = "v2"});
  ASSERT_TRUE(WaitLog("offer ignored: it came from another viewer"));
  // The log line comes from handling offer-x, so the absence of a peer is final for that offer.
  EXPECT_EQ(api_->Last(), nullptr);

  sig_->Deliver(Signal{.Type = "offer", .SDP = "offer-1", .Viewer = "v1"});
  ASSERT_TRUE(WaitSent(2));
  EXPECT_EQ(Last().Type, "answer");
  testing::FakePeer* peer = api_->Last();
  ASSERT_NE(peer, nullptr);
  sig_->Deliver(Signal{.Type = "candidate",
                       .Candidate = protocol::ICECandidate{.Candidate = "theirs"},
                       .Viewer = "v2"});
  sig_->Deliver(Signal{.Type = "offer", .SDP = "offer-y", .Viewer = "v2"});
  sig_->Deliver(Signal{.Type = "candidate",
                       .Candidate = protocol::ICECandidate{.Candidate = "ours"},
                       .Viewer = "v1"});
  // Seven messages have been delivered by now: hello, peer-joined, three offers and two
  // candidates. The eighth call to Recv means that the last one was handed over, and Drain then
  // lets the loop finish it.
  ASSERT_TRUE(sig_->recv_calls.WaitUntil([](int n) { return n >= 8; }));
  Drain();
  // The peer's lists are shared with the session's threads, so they are read under its mutex.
  std::lock_guard lock(peer->mu);
  EXPECT_EQ(peer->remote_candidates, std::vector<std::string>{"ours"});
  EXPECT_EQ(peer->offers, std::vector<std::string>{"offer-1"});
  // Just "accepted" and the one "answer": the other viewer's messages drew no reply.
  EXPECT_EQ(sig_->sent.Get().size(), 2u);
}

// Follows one connection from consent through reconnecting and renegotiation to its failure.
// Candidates that arrive before there is a media session are dropped, not stored, and a candidate
// that names no viewer is taken as meant for the current one.
TEST_F(OfferTest, AnswersCandidatesAndGoesLive) {
  StartWithMedia();
  sig_->Deliver(
      Signal{.Type = "candidate", .Candidate = protocol::ICECandidate{.Candidate = "early"}});
  Accept();
  sig_->Deliver(Signal{.Type = "offer", .SDP = "offer-1", .Viewer = "v1"});
  ASSERT_TRUE(WaitSent(2));
  EXPECT_EQ(Last(),
            (Signal{.Type = "answer",
                    .SDP = "v=0\r\na=fmtp:102 packetization-mode=1;profile-level-id=42e028\r\n",
                    .Viewer = "v1"}));
  testing::FakePeer* peer = api_->Last();
  ASSERT_NE(peer, nullptr);

  // Candidates both ways; the one that came before the media session is gone.
  sig_->Deliver(
      Signal{.Type = "candidate", .Candidate = protocol::ICECandidate{.Candidate = "late"}});
  // Plays the local side finding a candidate: the session forwards it to the viewer with the
  // viewer's id added.
  peer->on_candidate(
      rtc::CandidateInit{"candidate:1 1 udp 1 192.168.1.10 5000 typ host", "0", 0, "u"});
  ASSERT_TRUE(WaitSent(3));
  EXPECT_EQ(Last().Type, "candidate");
  EXPECT_EQ(Last().Viewer, "v1");
  EXPECT_EQ(Last().Candidate->SDPMid, std::optional<std::string>("0"));
  // hello, peer-joined, two candidates and the offer have been handed over.
  ASSERT_TRUE(sig_->recv_calls.WaitUntil([](int n) { return n >= 6; }));
  Drain();
  {
    std::lock_guard lock(peer->mu);
    EXPECT_EQ(peer->remote_candidates, std::vector<std::string>{"late"});
  }

  // Connected: the indicator goes up once, and every return to connected
  // asks for a keyframe.
  peer->on_state(rtc::PeerState::kConnected);
  ASSERT_TRUE(WaitCall("indicator Ann"));
  EXPECT_TRUE(WaitLog("route: host\u2192host 192.168.1.20"));
  peer->on_state(rtc::PeerState::kDisconnected);
  peer->on_state(rtc::PeerState::kConnected);
  Drain();
  const auto calls = ui_->calls.Get();
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "indicator Ann"), 1);
  // A lower bound, so the check holds whether the input was released once or several times up to
  // here.
  EXPECT_GE(input_->releases.load(), 1);

  // A second offer renegotiates the same connection.
  sig_->Deliver(Signal{.Type = "offer", .SDP = "offer-2", .Viewer = "v1"});
  // The fourth message, after "accepted", the first "answer" and the candidate. The size is
  // checked too, so the earlier answer cannot satisfy the wait.
  ASSERT_TRUE(sig_->sent.WaitUntil(
      [](const auto& v) { return v.back().Type == "answer" && v.size() == 4; }));
  // Renegotiating must reuse the track and the peer; a second of either would mean that the offer
  // was treated as a new session.
  EXPECT_EQ(peer->tracks_added.load(), 1);
  EXPECT_EQ(api_->peers.size(), 1u);

  // The connection fails: the media session ends.
  peer->on_state(rtc::PeerState::kFailed);
  EXPECT_TRUE(WaitCall("status The connection was lost, so the session has ended."));
  EXPECT_TRUE(WaitCall("hide"));
}

TEST_F(OfferTest, EndOnTheIndicatorFinishesTheSession) {
  StartWithMedia();
  Accept();
  sig_->Deliver(Signal{.Type = "offer", .SDP = "offer-1", .Viewer = "v1"});
  ASSERT_TRUE(WaitSent(2));
  testing::FakePeer* peer = api_->Last();
  auto channel = std::make_shared<testing::FakeDataChannel>("input");
  // The session sets its handlers on the channel during this call, so it has to come before
  // on_open.
  peer->on_channel(channel);
  channel->on_open();
  peer->on_state(rtc::PeerState::kConnected);
  ASSERT_TRUE(WaitCall("indicator Ann"));
  ui_->PressEnd();
  ASSERT_TRUE(sig_->closes.WaitUntil([](int n) { return n == 1; }));
  const auto sent = sig_->sent.Get();
  // Order matters: the viewer is told the reason first and "leave" goes last, since the signalling
  // closes after it.
  EXPECT_EQ(sent[sent.size() - 2], (Signal{.Type = "rejected",
                                           .Message = "The person at the PC ended the session.",
                                           .Viewer = "v1"}));
  EXPECT_EQ(sent.back().Type, "leave");
  // The monitors went out as the channel opened; the goodbye is the last word.
  const std::vector<std::string> texts = channel->Texts();
  ASSERT_FALSE(texts.empty());
  EXPECT_EQ(
      texts.back(),
      R"({"t":"bye","x":0,"y":0,"monitor":0,"text":"The person at the PC ended the session."})");
  EXPECT_EQ(api_->closes->load(), 1);  // the peer itself may be gone by now
}

// Quitting during a live session: the goodbye goes out while the slow part of
// the end (here the bar, which takes its time to go) is still under way.
TEST_F(OfferTest, QuitSaysGoodbyeBeforeTheSlowTeardown) {
  core::Signal hiding;
  core::Signal hidden;
  ui_->hide_hook = [&] {
    hiding.Set();
    (void)hidden.WaitFor(3 * kWait);  // longer than the wait for "leave" below
  };
  StartWithMedia();
  Accept();
  sig_->Deliver(Signal{.Type = "offer", .SDP = "offer-1", .Viewer = "v1"});
  ASSERT_TRUE(WaitSent(2));
  api_->Last()->on_state(rtc::PeerState::kConnected);
  ASSERT_TRUE(WaitCall("indicator Ann"));
  // Quit blocks while the hook holds up the teardown, so it runs on another thread and leaves this
  // one free to watch what is sent.
  auto quit = std::async(std::launch::async, [this] { session_->Quit(kWait); });
  ASSERT_TRUE(hiding.WaitFor(kWait));
  // The outcome is kept and checked later, so that the hook is released and Quit has returned
  // before a failure is reported.
  const bool left =
      sig_->sent.WaitUntil([](const auto& v) { return !v.empty() && v.back().Type == "leave"; });
  hidden.Set();
  quit.get();
  EXPECT_TRUE(left) << "no \"leave\" while the bar was going";
  const auto sent = sig_->sent.Get();
  ASSERT_GE(sent.size(), 2u);
  EXPECT_EQ(sent[sent.size() - 2], (Signal{.Type = "rejected",
                                           .Message = "The person at the PC ended the session.",
                                           .Viewer = "v1"}));
  EXPECT_EQ(sent.back().Type, "leave");
  EXPECT_TRUE(sig_->closes.WaitUntil([](int n) { return n == 1; }));
}

TEST_F(OfferTest, DataChannelsAndLANOnlyTurnedOnLate) {
  StartWithMedia();
  Accept();
  sig_->Deliver(Signal{.Type = "offer", .SDP = "offer-1", .Viewer = "v1"});
  ASSERT_TRUE(WaitSent(2));
  testing::FakePeer* peer = api_->Last();
  auto other = std::make_shared<testing::FakeDataChannel>("chat");
  peer->on_channel(other);
  // Only the channel labelled "input" is used for control in these tests; one with another label
  // is left without handlers, so its messages go nowhere.
  EXPECT_FALSE(other->on_open || other->on_message || other->on_close);  // no handler at all

  // The same viewer announced again, now LAN-only: the media session made
  // without it ends; no control channel is open, so no goodbye is sent.
  sig_->Deliver(Signal{.Type = "peer-joined",
                       .Technician = "Ann",
                       .Viewer = "v1",
                       .LANOnly = true,
                       .LANAllow = {"192.168.0.0/16"}});
  // The range given is a usable private one. The session ends all the same, because the connection
  // was set up without the LAN-only limits.
  ASSERT_TRUE(WaitLog("LAN-only: turned on during a session that started without it"));
  ASSERT_TRUE(WaitSent(3));
  const std::string reason =
      "LAN-only mode is on. The technician and this PC must be on the same network.";
  EXPECT_EQ(Last(), (Signal{.Type = "rejected", .Message = reason, .Viewer = "v1"}));
  EXPECT_TRUE(WaitCall("status " + reason));
  EXPECT_EQ(api_->closes->load(), 1);
}

// Losing the control channel ends the media even though the peer never reported a failed
// connection.
TEST_F(OfferTest, ControlChannelClosingEndsTheMedia) {
  StartWithMedia();
  Accept();
  sig_->Deliver(Signal{.Type = "offer", .SDP = "offer-1", .Viewer = "v1"});
  ASSERT_TRUE(WaitSent(2));
  auto input = std::make_shared<testing::FakeDataChannel>("input");
  api_->Last()->on_channel(input);
  input->on_open();
  input->on_close();
  EXPECT_TRUE(WaitCall("status The session has ended."));
  EXPECT_EQ(api_->closes->load(), 1);
  EXPECT_EQ(sig_->sent.Get().size(), 2u);  // no reason, so nothing for the viewer
}

// A LAN-only list with no usable range allows nothing; it does not fall back to an open
// connection. The person is still asked for consent, and the refusal comes with the offer, before
// a peer is made.
TEST_F(OfferTest, LANOnlyWithoutUsableRangesRefusesTheOffer) {
  Config cfg;
  cfg.NewAPI = [api = api_]() -> core::Result<std::shared_ptr<rtc::API>> { return api; };
  cfg.ConsentTimeout = 1h;
  // Calls Start directly, because StartWithMedia would announce the viewer without LAN-only.
  Start(std::move(cfg));
  sig_->Deliver(Hello("111"));
  sig_->Deliver(Signal{.Type = "peer-joined",
                       .Technician = "Ann",
                       .Viewer = "v1",
                       .LANOnly = true,
                       .LANAllow = {"8.8.8.0/24"}});
  ASSERT_TRUE(WaitCall("consent Ann"));
  EXPECT_TRUE(WaitLog(
      "LAN-only: the allowed ranges can't be used, so nothing is allowed: 8.8.8.0/24 is a public "
      "range: LAN-only allows only private ranges (10.0.0.0/8, 172.16.0.0/12, 192.168.0.0/16, "
      "carrier-grade NAT 100.64.0.0/10, or IPv6 unique local fc00::/7)"));
  Accept();
  sig_->Deliver(Signal{.Type = "offer", .SDP = "offer-1", .Viewer = "v1"});
  ASSERT_TRUE(WaitSent(2));
  EXPECT_EQ(Last(), (Signal{.Type = "rejected",
                            .Message = "LAN-only mode is on. The technician and this PC must be on "
                                       "the same network.",
                            .Viewer = "v1"}));
  // The two sides get different texts: the viewer learns of the LAN-only rule, the person at the
  // PC is told that the network settings failed.
  EXPECT_TRUE(WaitCall("status This PC couldn't get the network settings. Please try again."));
  EXPECT_EQ(api_->Last(), nullptr);  // no connection was made
}

// The session must not go on without its notice on the screen: if the bar cannot be shown on
// connecting, the media is closed and each side gets its own explanation.
TEST_F(OfferTest, AnIndicatorThatCannotShowEndsTheMedia) {
  ui_->indicator_fails = true;
  StartWithMedia();
  Accept();
  sig_->Deliver(Signal{.Type = "offer", .SDP = "offer-1", .Viewer = "v1"});
  ASSERT_TRUE(WaitSent(2));
  api_->Last()->on_state(rtc::PeerState::kConnected);
  ASSERT_TRUE(WaitLog("indicator not up, ending the session"));
  ASSERT_TRUE(WaitSent(3));
  EXPECT_EQ(Last(), (Signal{.Type = "rejected",
                            .Message = "This PC couldn't show the session notice, so the session "
                                       "was stopped.",
                            .Viewer = "v1"}));
  EXPECT_TRUE(WaitCall("status The session notice couldn't be shown, so the session was stopped."));
  EXPECT_EQ(api_->closes->load(), 1);
}

// The bar's failure reported inline, on the loop's own thread, while the
// event queue is full: the loop must not wait for room that only it can make.
TEST_F(OfferTest, AnIndicatorFailingInlineWithAFullQueueDoesNotStallTheLoop) {
  ui_->indicator_fails = true;
  // The loop is standing in this hook and takes nothing out, so kEventQueue empty tasks bring the
  // queue to its limit. They are posted from a second thread, as outside callers would do it.
  ui_->before_indicator_fails = [this] {
    auto filled = std::async(std::launch::async, [this] {
      for (std::size_t i = 0; i < Session::kEventQueue; ++i)
        (void)session_->post([] {});
    });
    // Makes sure the queue has been filled before the failure is reported. The assertion leaves
    // only this hook, not the test.
    ASSERT_EQ(filled.wait_for(kWait), std::future_status::ready);
  };
  StartWithMedia();
  Accept();
  sig_->Deliver(Signal{.Type = "offer", .SDP = "offer-1", .Viewer = "v1"});
  ASSERT_TRUE(WaitSent(2));
  api_->Last()->on_state(rtc::PeerState::kConnected);
  ASSERT_TRUE(WaitLog("indicator not up, ending the session"));
  // Getting this far shows that the loop went on: the refusal is sent only if the reported failure
  // was handled.
  ASSERT_TRUE(WaitSent(3));
  EXPECT_EQ(Last().Type, "rejected");
  EXPECT_TRUE(WaitCall("status The session notice couldn't be shown, so the session was stopped."));
}

// Failing to create the peer and failing to produce an answer look the same to the viewer: one
// "rejected" with a general text in place of the answer.
TEST_F(OfferTest, RefusalsWhenTheConnectionCannotStart) {
  struct Case {
    const char* what;
    bool api_fails;
    bool answer_fails;
  };
  for (const Case c : {Case{"no peer connection", true, false}, Case{"no answer", false, true}}) {
    SCOPED_TRACE(c.what);
    sig_ = std::make_shared<FakeSignaller>();
    ui_ = std::make_shared<FakeUI>();
    // Has to be replaced before StartWithMedia, which copies the pointer into the NewAPI callback;
    // a later change would not reach the session.
    api_ = std::make_shared<testing::FakeAPI>();
    api_->fail = c.api_fails;
    api_->answer_error = c.answer_fails;
    StartWithMedia();
    Accept();
    sig_->Deliver(Signal{.Type = "offer", .SDP = "offer-1", .Viewer = "v1"});
    ASSERT_TRUE(WaitSent(2));
    EXPECT_EQ(Last(), (Signal{.Type = "rejected",
                              .Message = "The PC couldn't start the session.",
                              .Viewer = "v1"}));
    Stop();
  }
}

// A certificate in the Config is the one of every connection; without one,
// the stack makes its own.
TEST_F(OfferTest, TheGivenCertificateIsTheConnections) {
  // The session only passes it on: any certificate object will do.
  const auto cert = std::make_shared<const rtc::Certificate>(rtc::Certificate::Private{},
                                                             "certificate", "key", "sha-256 00");
  Config cfg;
  cfg.Certificate = cert;
  StartWithMedia(std::move(cfg));
  Accept();
  sig_->Deliver(Signal{.Type = "offer", .SDP = "offer-1", .Viewer = "v1"});
  ASSERT_TRUE(WaitSent(2));
  ASSERT_NE(api_->Last(), nullptr);
  // Compares pointers, so the peer must have been given this very object and not an equal copy.
  EXPECT_EQ(api_->Last()->settings.certificate, cert);
}

}  // namespace
}  // namespace ovrix::session
