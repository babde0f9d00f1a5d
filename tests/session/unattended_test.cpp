// Unattended mode: the notice, the pinned viewer certificate and every way
// the unattended session ends, over the fake signalling, UI and WebRTC stack.
#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <string>
#include <vector>

#include "session_fixture.h"

namespace ovrix::session::testing {
namespace {

// "sha-256 " and 32 times the byte b, in the normal form.
std::string Fingerprint(int b, int bytes = 32) {
  // Upper-case digits and colons make the normal form: Fingerprint(0xAB) is "sha-256
  // AB:AB:...:AB", 8 + 32 * 2 + 31 = 103 characters. The hex part starts at index 8, which the
  // substr(8) calls further down count on.
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out = "sha-256 ";
  for (int i = 0; i < bytes; ++i) {
    if (i > 0) out += ':';
    out += kHex[(b >> 4) & 0xF];
    out += kHex[b & 0xF];
  }
  return out;
}

// An offer with one "a=fingerprint:" line per entry, the first at session
// level and the others in media sections.
std::string Offer(const std::vector<std::string>& fingerprints) {
  std::string sdp = "v=0\r\no=- 1 2 IN IP4 127.0.0.1\r\n";
  // An empty list gives an SDP without a fingerprint line. Entries go in unchecked, so a case can
  // pass a short hash or another algorithm.
  for (std::size_t i = 0; i < fingerprints.size(); ++i) {
    if (i > 0) sdp += "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\n";
    sdp += "a=fingerprint:" + fingerprints[i] + "\r\n";
  }
  return sdp;
}

const std::string kPinned = Fingerprint(0xAB);

TEST(OfferApprovedTest, EveryFingerprintLineMustNameThePinnedCertificate) {
  // This differs from kPinned in case in both halves: the algorithm name goes up and the hex goes
  // down. The transform starts at index 8 for that reason; from 0 it would turn the name back to
  // "sha-256 ".
  std::string lower = "SHA-256 " + kPinned.substr(8);
  std::transform(lower.begin() + 8, lower.end(), lower.begin() + 8,
                 [](char c) { return static_cast<char>(std::tolower(c)); });
  // "31 bytes pinned" is refused although both sides are the same text, so equality alone does not
  // approve. One foreign line refuses the offer whether it comes first or last. In "the line
  // further in" the x only spoils the "v=0" after it; the fingerprint still starts its own line.
  const struct {
    const char* name;
    std::string sdp;
    std::string pinned;
    bool approved;
  } cases[] = {
      {"one line", Offer({kPinned}), kPinned, true},
      {"session and media level alike", Offer({kPinned, kPinned, kPinned}), kPinned, true},
      {"algorithm upper, hex lower", Offer({lower}), kPinned, true},
      {"pinned written in lower case", Offer({kPinned}), lower, true},
      {"spaces around, LF only",
       "v=0\na=fingerprint:  " + kPinned + " \t\nm=video 9 UDP/TLS/RTP/SAVPF 96\n", kPinned, true},
      {"two different lines, one pinned", Offer({kPinned, Fingerprint(0xCD)}), kPinned, false},
      {"two different lines, the other first", Offer({Fingerprint(0xCD), kPinned}), kPinned, false},
      {"another certificate", Offer({Fingerprint(0xCD)}), kPinned, false},
      {"no fingerprint line", Offer({}), kPinned, false},
      {"31 bytes in the offer", Offer({Fingerprint(0xAB, 31)}), kPinned, false},
      {"31 bytes pinned", Offer({Fingerprint(0xAB, 31)}), Fingerprint(0xAB, 31), false},
      {"sha-1 in the offer", Offer({"sha-1 " + kPinned.substr(8)}), kPinned, false},
      {"the line further in", "v=0\r\nx" + Offer({kPinned}), kPinned, true},
      {"prefix not at line start", "v=0\r\n a=fingerprint:" + kPinned + "\r\n", kPinned, false},
      {"pinned empty", Offer({kPinned}), "", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(OfferApproved(c.sdp, c.pinned), c.approved) << c.name;
}

// The hooks from Mode() write to started_ and ended_ while the session runs, and the tests wait on
// them. The usual order is StartUnattended, wait for "accepted", Connect, make the session end,
// then ExpectEndedFor.
class UnattendedTest : public OfferTest {
 protected:
  // Unattended mode with the technician "Bob", pinned to kPinned, with the
  // hooks recording into this fixture.
  Unattended Mode() {
    // RecentInput and Notice stay unset, which lets the session start without a notice; a test
    // that wants one adds both hooks. Started and Ended capture the fixture, so it must outlive
    // the session that holds them.
    Unattended u;
    u.Technician = "Bob";
    u.ViewerFP = kPinned;
    u.Started = [this] { started_.fetch_add(1); };
    u.Ended = [this](const std::string& outcome) {
      ended_.Update([&](auto& v) { v.push_back(outcome); });
    };
    return u;
  }

  // Returns once the first messages are handed over, not once the session has started: callers
  // wait for "accepted" or a log line.
  void StartUnattended(Unattended u, core::Clock::duration resume = {}) {
    Config cfg;
    cfg.ResumeWindow = resume;
    cfg.NewAPI = [api = api_]() -> core::Result<std::shared_ptr<rtc::API>> { return api; };
    screen_->Wire(cfg);
    cfg.Input = input_;
    cfg.ConsentTimeout = 1h;
    cfg.PickFile = [](std::stop_token, const std::string&) -> core::Result<std::string> {
      return std::string("/etc/passwd");
    };
    cfg.Unattended = std::move(u);
    Start(std::move(cfg));
    sig_->Deliver(Hello("111"));
    Join("v1");
  }
  // The signal names "Mallory" while Mode() names "Bob". The tests expect "Bob" in the notice and
  // the indicator, so the configured name must be used and not the one from the wire.
  void Join(const std::string& viewer) {
    sig_->Deliver(
        Signal{.Type = "peer-joined", .Technician = "Mallory", .Company = "X", .Viewer = viewer});
  }
  // Looks through everything sent so far, so a message from before the call counts too. Matching
  // the viewer keeps an "accepted" to "v1" from passing for one to "v2".
  bool WaitSentTo(const std::string& type, const std::string& viewer) {
    return sig_->sent.WaitUntil([&](const auto& v) {
      return std::any_of(v.begin(), v.end(),
                         [&](const Signal& s) { return s.Type == type && s.Viewer == viewer; });
    });
  }
  // Offers with the pinned certificate, connects and opens the control
  // channel.
  Live Connect(const std::string& viewer) {
    // The answer is awaited before ConnectLatest, since the peer to connect is made in response to
    // the offer. A missing answer is recorded but does not stop the helper; callers check
    // live.media before they go on.
    sig_->Deliver(Signal{.Type = "offer", .SDP = Offer({kPinned, kPinned}), .Viewer = viewer});
    EXPECT_TRUE(WaitSentTo("answer", viewer));
    Live live = ConnectLatest();
    if (live.peer != nullptr) {
      EXPECT_TRUE(WaitLog("route: host\u2192host 192.168.1.20"));
    }
    return TakeMedia(std::move(live));
  }
  // Feeds the text straight into the channel's message handler, as if the viewer had sent it. The
  // channel must exist, so this needs a Live from a successful Connect.
  static void Control(const Live& live, const std::string& json) {
    live.control->on_message(
        std::span(reinterpret_cast<const std::uint8_t*>(json.data()), json.size()), false);
  }
  // The loop ended by itself, with no error, after saying "leave".
  void ExpectEndedFor(const std::string& outcome) {
    // The outcome is awaited first, then the log line, then the loop's return. result_ and the
    // sent signals are read only after that, when the loop can no longer change them.
    EXPECT_TRUE(ended_.WaitUntil([](const auto& v) { return !v.empty(); }));
    // Compares the whole list, so a second call of Ended fails even with the same outcome.
    EXPECT_EQ(ended_.Get(), std::vector<std::string>{outcome});
    EXPECT_TRUE(WaitLog("unattended session ended: " + outcome));
    ASSERT_TRUE(returned_.WaitFor(kWait)) << "the loop did not end";
    EXPECT_TRUE(result_.has_value());
    const auto sent = sig_->sent.Get();
    ASSERT_FALSE(sent.empty());
    EXPECT_EQ(sent.back().Type, "leave");
    EXPECT_GE(sig_->closes.Get(), 1);
  }
  // Neither a code nor a consent question was ever shown.
  void ExpectNothingAsked() {
    for (const std::string& call : ui_->calls.Get()) {
      EXPECT_FALSE(call.starts_with("code ")) << call;
      EXPECT_FALSE(call.starts_with("consent ")) << call;
    }
  }

  std::atomic<int> started_{0};
  Watched<std::vector<std::string>> ended_;
};

// kTimesOut makes the hook return false, kCancelled true and kFails an error; kUnset leaves it
// out. True means the person cancelled, so it refuses the session.
enum class NoticeHook { kUnset, kTimesOut, kCancelled, kFails };

// One row: what RecentInput and Notice do, the log lines that must all appear, and whether the
// viewer is accepted or refused.
struct NoticeCase {
  const char* name;
  std::optional<core::Clock::duration> idle;  // nullopt: no RecentInput hook
  bool idle_fails = false;
  NoticeHook notice = NoticeHook::kUnset;
  std::vector<std::string> logs;
  bool starts = false;
};

class NoticeTest : public UnattendedTest, public ::testing::WithParamInterface<NoticeCase> {};

TEST_P(NoticeTest, DecidesWhetherTheSessionStarts) {
  const NoticeCase& c = GetParam();
  Unattended u = Mode();
  if (c.idle) u.RecentInput = [d = *c.idle] { return d; };
  if (c.idle_fails) {
    u.RecentInput = []() -> core::Result<core::Clock::duration> {
      return core::Fail(core::Error::New("no idle counter"));
    };
  }
  auto notices = std::make_shared<Watched<std::vector<std::string>>>();
  if (c.notice != NoticeHook::kUnset) {
    u.Notice = [notices, hook = c.notice](const std::string& technician,
                                          core::Clock::duration limit) -> core::Result<bool> {
      // Rounds the limit up to whole seconds, so 9.98 s is still recorded as "Bob 10"; truncation
      // would give "Bob 9".
      notices->Update([&](auto& v) {
        v.push_back(technician + " " +
                    std::to_string(std::chrono::ceil<std::chrono::seconds>(limit).count()));
      });
      if (hook == NoticeHook::kFails) return core::Fail(core::Error::New("no window"));
      return hook == NoticeHook::kCancelled;
    };
  }
  StartUnattended(std::move(u));
  for (const std::string& line : c.logs)
    EXPECT_TRUE(WaitLog(line)) << line;

  if (c.starts) {
    ASSERT_TRUE(WaitSentTo("accepted", "v1"));
    EXPECT_TRUE(WaitCall("indicator Bob"));
    EXPECT_TRUE(WaitLog("unattended session allowed"));
    EXPECT_EQ(started_.load(), 1);
    Drain();
    EXPECT_TRUE(ended_.Get().empty());
    EXPECT_FALSE(returned_.IsSet());
  } else {
    ASSERT_TRUE(sig_->sent.WaitUntil([](const auto& v) { return !v.empty(); }));
    // The refusal must be the first signal of all, so no "accepted" went out before it. A failed
    // or missing notice sends the same text as a cancelled one.
    EXPECT_EQ(sig_->sent.Get().front(),
              (Signal{.Type = "rejected",
                      .Message = "The person at the PC cancelled the session.",
                      .Viewer = "v1"}));
    ExpectEndedFor("refused");
    EXPECT_EQ(started_.load(), 0);
    EXPECT_FALSE(Has(ui_->calls.Get(), "indicator Bob"));
  }
  // A notice is due only if the last input is known and under 120 s old, and it is recorded only
  // if there is a hook. For 119999 ms the hook is called once; for 300 s the list stays empty.
  const bool noticed = c.idle && *c.idle < 120s && c.notice != NoticeHook::kUnset;
  EXPECT_EQ(notices->Get(),
            noticed ? std::vector<std::string>{"Bob 10"} : std::vector<std::string>{});
  ExpectNothingAsked();
}

// Rows where no notice is due set the hook to kCancelled: had it been called, the session would
// have been refused, so a start proves it was not. The logged age is rounded down, 119999 ms
// giving "119s". An unknown last input lets the session start, while failing to show a due notice
// refuses it.
const NoticeCase kNoticeCases[] = {
    NoticeCase{"NoticeRunsOut",
               30s,
               false,
               NoticeHook::kTimesOut,
               {"last input 30s ago, showing the notice"},
               true},
    NoticeCase{"NoticeCancelled",
               30s,
               false,
               NoticeHook::kCancelled,
               {"last input 30s ago, showing the notice", "cancelled by the person at the PC"},
               false},
    NoticeCase{"NoticeFails", 30s, false, NoticeHook::kFails, {"notice: no window"}, false},
    NoticeCase{"NoNoticeHook",
               30s,
               false,
               NoticeHook::kUnset,
               {"notice: no way to show the notice"},
               false},
    NoticeCase{"LastInputLongAgo",
               300s,
               false,
               NoticeHook::kCancelled,
               {"last input 300s ago, no notice"},
               true},
    NoticeCase{"JustUnderTheThreshold",
               119999ms,
               false,
               NoticeHook::kTimesOut,
               {"last input 119s ago, showing the notice"},
               true},
    NoticeCase{"NoRecentInputHook",
               std::nullopt,
               false,
               NoticeHook::kCancelled,
               {"no way to tell the last input, no notice"},
               true},
    NoticeCase{"RecentInputFails",
               std::nullopt,
               true,
               NoticeHook::kCancelled,
               {"recent input: no idle counter", "no way to tell the last input, no notice"},
               true}};

INSTANTIATE_TEST_SUITE_P(Cases, NoticeTest, ::testing::ValuesIn(kNoticeCases),
                         [](const auto& p) { return std::string(p.param.name); });

TEST_F(UnattendedTest, ThePinnedViewerGoesLiveWithoutAsking) {
  StartUnattended(Mode());
  ASSERT_TRUE(WaitSentTo("accepted", "v1"));
  Live live = Connect("v1");
  ASSERT_TRUE(live.media);
  // Live: the technician's mouse reaches the PC.
  Control(live, R"({"t":"m","x":0.5,"y":0.5})");
  EXPECT_TRUE(input_->events.WaitUntil([](const auto& v) {
    return std::any_of(v.begin(), v.end(),
                       [](const std::string& e) { return e.starts_with("move"); });
  }));
  const auto calls = ui_->calls.Get();
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "indicator Bob"), 1);
  ExpectNothingAsked();

  ui_->PressEnd();
  ExpectEndedFor("bye");
  const auto sent = sig_->sent.Get();
  // Guards the index below: with fewer than two signals, size() - 2 would go out of range.
  // ExpectEndedFor has checked that "leave" is last, so the reason stands right before it.
  ASSERT_GE(sent.size(), 2u);
  EXPECT_EQ(sent[sent.size() - 2], (Signal{.Type = "rejected",
                                           .Message = "The person at the PC ended the session.",
                                           .Viewer = "v1"}));
  EXPECT_TRUE(WaitCall("hide"));
  EXPECT_TRUE(live.peer->closed.load());
}

TEST_F(UnattendedTest, AnOfferWithAnotherCertificateEndsTheSession) {
  StartUnattended(Mode());
  ASSERT_TRUE(WaitSentTo("accepted", "v1"));
  sig_->Deliver(Signal{.Type = "offer", .SDP = Offer({Fingerprint(0xCD)}), .Viewer = "v1"});
  EXPECT_TRUE(WaitLog("offer refused: not the approved viewer certificate"));
  ExpectEndedFor("refused");
  const auto sent = sig_->sent.Get();
  EXPECT_TRUE(
      std::none_of(sent.begin(), sent.end(), [](const Signal& s) { return s.Type == "answer"; }));
  EXPECT_TRUE(Has(
      [&] {
        std::vector<std::string> rejected;
        for (const Signal& s : sent)
          if (s.Type == "rejected") rejected.push_back(s.Viewer + ": " + s.Message);
        return rejected;
      }(),
      "v1: This connection wasn't the one approved."));
  // The certificate is checked before a connection is made, so even a peer that was closed again
  // at once would fail here.
  EXPECT_TRUE(api_->peers.empty()) << "a connection was made for a refused offer";
  EXPECT_TRUE(WaitCall("hide"));
}

TEST_F(UnattendedTest, AnOfferBeforeTheSessionStartsIsIgnored) {
  Unattended u = Mode();
  u.RecentInput = [] { return core::Clock::duration(5s); };
  // Holds the Notice hook until the test calls Set, so the session stays between the viewer's
  // arrival and the accept.
  auto release = std::make_shared<core::Signal>();
  u.Notice = [release](const std::string&, core::Clock::duration) -> core::Result<bool> {
    (void)release->WaitFor(kWait);
    return false;
  };
  StartUnattended(std::move(u));
  ASSERT_TRUE(WaitLog("last input 5s ago, showing the notice"));
  sig_->Deliver(Signal{.Type = "offer", .SDP = Offer({kPinned}), .Viewer = "v1"});
  EXPECT_TRUE(WaitLog("offer ignored: not accepted yet"));
  // The same viewer announced again while the notice is up waits for it.
  Join("v2");
  Drain();
  EXPECT_TRUE(sig_->sent.Get().empty());
  release->Set();
  // The accept goes to the viewer who joined last, and the ignored offer is not taken up again:
  // there is still no connection afterwards.
  EXPECT_TRUE(WaitSentTo("accepted", "v2"));
  EXPECT_TRUE(api_->peers.empty());
}

TEST_F(UnattendedTest, ANewViewerReplacesTheEarlierOne) {
  StartUnattended(Mode());
  ASSERT_TRUE(WaitSentTo("accepted", "v1"));
  Live first = Connect("v1");
  ASSERT_TRUE(first.media);
  // Joining and being accepted leave the first connection open; it is the pinned offer in Connect
  // that takes its place.
  Join("v2");
  ASSERT_TRUE(WaitSentTo("accepted", "v2"));
  EXPECT_FALSE(first.peer->closed.load()) << "the earlier viewer ends only once the new one passes";
  Live second = Connect("v2");
  ASSERT_TRUE(second.media);
  EXPECT_TRUE(first.peer->closed.load());
  EXPECT_EQ(api_->peers.size(), 2u);
  EXPECT_EQ(session_->TestMedia()->ViewerID(), "v2");
  // A replacement is not an end, so the Ended hook stays silent.
  EXPECT_TRUE(ended_.Get().empty());
}

// Every way the live unattended session ends: the outcome, whether the
// viewer was told why, and the loop ending by itself.
class UnattendedEndTest;
// The end function does the one thing that should end the live session. The fixture is only
// declared above, which is enough for a reference and lets it take EndCase as its parameter.
struct EndCase {
  const char* name;
  std::function<void(UnattendedEndTest&, const OfferTest::Live&)> end;
  const char* outcome;
  const char* reason;  // the "rejected" before "leave", if any
};

// The end functions are lambdas outside the class and cannot reach protected members, so Control
// and the accessors are public here.
class UnattendedEndTest : public UnattendedTest, public ::testing::WithParamInterface<EndCase> {
 public:
  using UnattendedTest::Control;
  FakeSignaller& Sig() { return *sig_; }
  FakeUI& UI() { return *ui_; }
  Session& S() { return *session_; }
};

TEST_P(UnattendedEndTest, EndsTheLoopWithItsOutcome) {
  const EndCase& c = GetParam();
  StartUnattended(Mode());
  ASSERT_TRUE(WaitSentTo("accepted", "v1"));
  Live live = Connect("v1");
  ASSERT_TRUE(live.media);
  c.end(*this, live);
  ExpectEndedFor(c.outcome);
  const auto sent = sig_->sent.Get();
  std::vector<std::string> rejected;
  for (const Signal& s : sent)
    if (s.Type == "rejected") rejected.push_back(s.Message);
  // Compares the full list: a null reason means no "rejected" at all, and a given one must be sent
  // exactly once.
  EXPECT_EQ(rejected, c.reason ? std::vector<std::string>{c.reason} : std::vector<std::string>{});
  EXPECT_TRUE(WaitCall("hide"));
  EXPECT_TRUE(live.peer->closed.load());
}

// The viewer gets a reason only when the PC's side ends the session, by the End button or Quit.
// "RoomLost" works by sending the code "222" after the "111" of StartUnattended.
const EndCase kEndCases[] = {
    EndCase{"RoomLost",
            [](UnattendedEndTest& t, const OfferTest::Live&) { t.Sig().Deliver(Hello("222")); },
            "failed", nullptr},
    EndCase{"EndFromTheServer",
            [](UnattendedEndTest& t, const OfferTest::Live&) {
              t.Sig().Deliver(Signal{.Type = "end", .Viewer = "v1"});
            },
            "failed", nullptr},
    EndCase{"ViewerSaysBye",
            [](UnattendedEndTest&, const OfferTest::Live& live) {
              UnattendedEndTest::Control(live, R"({"t":"bye"})");
            },
            "bye", nullptr},
    EndCase{"PageLeft",
            [](UnattendedEndTest&, const OfferTest::Live& live) {
              UnattendedEndTest::Control(live, R"({"t":"page-left"})");
            },
            "page-left", nullptr},
    EndCase{"EndPressed", [](UnattendedEndTest& t, const OfferTest::Live&) { t.UI().PressEnd(); },
            "bye", "The person at the PC ended the session."},
    EndCase{"Quit", [](UnattendedEndTest& t, const OfferTest::Live&) { t.S().Quit(kWait); }, "bye",
            "The person at the PC ended the session."}};

INSTANTIATE_TEST_SUITE_P(Cases, UnattendedEndTest, ::testing::ValuesIn(kEndCases),
                         [](const auto& p) { return std::string(p.param.name); });

TEST_F(UnattendedTest, AnIndicatorThatCannotShowEndsTheSession) {
  ui_->indicator_fails = true;
  StartUnattended(Mode());
  EXPECT_TRUE(WaitLog("indicator not up, ending the session"));
  ExpectEndedFor("failed");
  // The indicator comes before the accept: when it fails, neither the Started hook nor "accepted"
  // may follow.
  EXPECT_EQ(started_.load(), 0);
  const auto sent = sig_->sent.Get();
  EXPECT_TRUE(
      std::none_of(sent.begin(), sent.end(), [](const Signal& s) { return s.Type == "accepted"; }));
  EXPECT_FALSE(Has(ui_->calls.Get(), "hide")) << "a bar that never came up is not taken down";
}

TEST_F(UnattendedTest, LosingTheServerTooLongEndsTheSession) {
  // A 50 ms ResumeWindow lets the session give up on the lost server within the test's waits.
  StartUnattended(Mode(), 50ms);
  ASSERT_TRUE(WaitSentTo("accepted", "v1"));
  sig_->Lose();
  EXPECT_TRUE(WaitLog("signalling gone too long"));
  ExpectEndedFor("failed");
}

}  // namespace
}  // namespace ovrix::session::testing
