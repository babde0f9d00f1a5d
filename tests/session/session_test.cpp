#include "session/session.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/log.h"
#include "fake_rtc.h"
#include "session/media.h"

namespace ovrix::session {
namespace {

using namespace std::chrono_literals;
using protocol::Signal;

constexpr auto kWait = 10s;  // only ends a test that is already failing

// Something that changes on other threads, and a way to wait until it is so.
template <typename T>
class Watched {
 public:
  void Update(const std::function<void(T&)>& change) {
    {
      std::lock_guard lock(mu_);
      change(value_);
    }
    cv_.notify_all();
  }
  T Get() {
    std::lock_guard lock(mu_);
    return value_;
  }
  bool WaitUntil(const std::function<bool(const T&)>& pred) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kWait, [&] { return pred(value_); });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  T value_{};
};

class FakeSignaller final : public Signaller {
 public:
  core::Result<Signal> Recv() override {
    // Counted on entry: the reader has handed over everything it read before.
    recv_calls.Update([](int& n) { ++n; });
    core::Result<core::Result<Signal>> next = inbox_.Recv({});
    if (!next) return core::Fail(core::Error::New("fake: closed"));
    return *next;
  }
  core::Status Send(const Signal& m) override {
    if (failing_sends) return core::Fail(core::Error::New("fake: send failed"));
    sent.Update([&](auto& v) { v.push_back(m); });
    return {};
  }
  core::Status Close() override {
    closes.Update([](int& n) { ++n; });
    if (close_ends_recv) inbox_.Close();
    return {};
  }

  void Deliver(Signal m) { (void)inbox_.TrySend(std::move(m)); }
  void Lose() { (void)inbox_.TrySend(core::Fail(core::Error::New("fake: connection lost"))); }
  void EndRecv() { inbox_.Close(); }

  Watched<std::vector<Signal>> sent;
  Watched<int> closes;
  Watched<int> recv_calls;
  std::atomic<bool> failing_sends{false};
  bool close_ends_recv = true;

 private:
  core::Queue<core::Result<Signal>> inbox_{1024};
};

class FakeUI final : public UI, public ConsentCanceller {
 public:
  core::Result<bool> Consent(const std::string& technician, const std::string&) override {
    calls.Update([&](auto& v) { v.push_back("consent " + technician); });
    std::unique_lock lock(mu_);
    open_ = true;
    cv_.wait(lock, [&] { return answer_.has_value() || cancelled_; });
    open_ = false;
    cancelled_ = false;
    if (!answer_) return false;
    return *std::exchange(answer_, std::nullopt);
  }
  // Like the real dialog: cancelling reaches only a dialog that is open.
  void CancelConsent() override {
    calls.Update([](auto& v) { v.push_back("cancel"); });
    std::lock_guard lock(mu_);
    if (!open_) return;
    cancelled_ = true;
    cv_.notify_all();
  }
  void HideIndicator() override {
    calls.Update([](auto& v) { v.push_back("hide"); });
  }
  void ShowCode(const std::string& code) override {
    calls.Update([&](auto& v) { v.push_back("code " + code); });
  }
  void ShowIndicator(const std::string& technician, std::function<void()> on_end,
                     std::function<void()> on_fail) override {
    {
      std::lock_guard lock(mu_);
      indicator_end_ = std::move(on_end);
    }
    calls.Update([&](auto& v) { v.push_back("indicator " + technician); });
    if (indicator_fails) on_fail();  // the bar could not be shown
  }
  std::atomic<bool> indicator_fails{false};
  // The person presses End on the indicator.
  void PressEnd() {
    std::function<void()> end;
    {
      std::lock_guard lock(mu_);
      end = indicator_end_;
    }
    std::thread(end).join();
  }
  void ShowStatus(const std::string& status) override {
    calls.Update([&](auto& v) { v.push_back("status " + status); });
  }

  void Answer(core::Result<bool> a) {
    std::lock_guard lock(mu_);
    answer_ = std::move(a);
    cv_.notify_all();
  }

  Watched<std::vector<std::string>> calls;

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<core::Result<bool>> answer_;
  bool open_ = false;
  bool cancelled_ = false;
  std::function<void()> indicator_end_;
};

class RecordingInput final : public Input {
 public:
  void Button(std::int64_t, bool) override {}
  void Key(std::uint16_t, bool) override {}
  void MoveTo(std::int32_t, std::int32_t) override {}
  void ReleaseAll() override { releases.fetch_add(1); }
  void Wheel(std::int32_t) override {}
  std::atomic<int> releases{0};
};

class FakeMedia final : public Media {
 public:
  FakeMedia(std::string viewer, std::string technician, bool connected)
      : viewer_(std::move(viewer)), technician_(std::move(technician)), connected_(connected) {}
  const std::string& ViewerID() const override { return viewer_; }
  const std::string& Technician() const override { return technician_; }
  bool EverConnected() const override { return connected_; }
  bool Indicated() const override { return connected_; }
  bool LANOnly() const override { return false; }
  void Halt() override {}
  void SetHold(bool) override {}
  void Close(const std::string& reason) override {
    closed.Update([&](std::optional<std::string>& r) { r = reason; });
  }
  core::Result<std::string> Answer(const std::string&) override { return std::string("answer"); }
  core::Status AddRemoteCandidate(const rtc::CandidateInit&) override { return {}; }
  std::optional<rtc::CandidatePair> SelectedPair() override { return std::nullopt; }
  void RequestKeyframe() override {}
  void SetLive(bool) override {}
  void ReleaseInput() override {}
  void MarkConnected() override {}
  void MarkIndicated() override {}

  Watched<std::optional<std::string>> closed;

 private:
  std::string viewer_, technician_;
  bool connected_;
};

class CaptureLog final : public core::LogSink {
 public:
  void Write(std::string_view line) override {
    lines.Update([&](auto& v) { v.emplace_back(line.substr(20)); });  // without the time stamp
  }
  Watched<std::vector<std::string>> lines;
};

bool Has(const std::vector<std::string>& v, const std::string& s) {
  return std::find(v.begin(), v.end(), s) != v.end();
}

class SessionTest : public ::testing::Test {
 protected:
  SessionTest() { previous_log_ = core::SetLogSink(log_); }
  ~SessionTest() override {
    Stop();
    core::SetLogSink(previous_log_);
  }

  void Start(Config cfg = {}) {
    if (cfg.ResumeWindow == core::Clock::duration::zero()) cfg.ResumeWindow = 1h;
    cfg.sleep = [this](std::stop_token token, core::Clock::duration d) {
      delays_.Update([&](auto& v) { v.push_back(d); });
      return core::SleepFor(token, 1ms);
    };
    session_ = std::make_unique<Session>(sig_, ui_, std::move(cfg));
    runner_ = std::jthread([this](std::stop_token token) { result_ = session_->Run(token); });
  }

  void Stop() {
    if (!runner_.joinable()) return;
    runner_.request_stop();
    runner_.join();
  }

  // Waits until every task posted so far has run.
  void Drain() {
    core::Signal done;
    ASSERT_TRUE(session_->post([&] { done.Set(); }));
    ASSERT_TRUE(done.WaitFor(kWait));
  }

  bool WaitCall(const std::string& call) {
    return ui_->calls.WaitUntil([&](const auto& v) { return Has(v, call); });
  }
  bool WaitLog(const std::string& line) {
    return log_->lines.WaitUntil([&](const auto& v) { return Has(v, line + "\n"); });
  }
  bool WaitSent(std::size_t n) {
    return sig_->sent.WaitUntil([&](const auto& v) { return v.size() >= n; });
  }

  std::shared_ptr<FakeSignaller> sig_ = std::make_shared<FakeSignaller>();
  std::shared_ptr<FakeUI> ui_ = std::make_shared<FakeUI>();
  std::shared_ptr<CaptureLog> log_ = std::make_shared<CaptureLog>();
  std::shared_ptr<core::LogSink> previous_log_;
  std::unique_ptr<Session> session_;
  std::jthread runner_;
  core::Status result_;
  Watched<std::vector<core::Clock::duration>> delays_;
};

Signal Hello(std::string code) {
  return Signal{.Type = "hello", .Code = std::move(code)};
}

TEST_F(SessionTest, ServerUnreachableFromTheStart) {
  Config cfg;
  cfg.ResumeWindow = 30ms;
  for (int i = 0; i < 6; ++i)
    sig_->Lose();
  Start(cfg);
  ASSERT_TRUE(WaitLog("signalling gone too long"));
  ASSERT_TRUE(delays_.WaitUntil([](const auto& v) { return v.size() == 6; }));
  EXPECT_EQ(delays_.Get(), (std::vector<core::Clock::duration>{1s, 2s, 4s, 8s, 15s, 15s}));
  EXPECT_TRUE(WaitLog("signalling: fake: connection lost"));
  Drain();
  // One status while down; the window's end changes nothing that is shown.
  EXPECT_EQ(ui_->calls.Get(),
            (std::vector<std::string>{"status Can't reach the server. Trying again..."}));
}

TEST_F(SessionTest, ReconnectInTimeWithTheSameCode) {
  Start();
  auto media = std::make_shared<FakeMedia>("v1", "Ann", /*connected=*/true);
  session_->TestSetMedia(media);
  sig_->Deliver(Hello("111"));
  ASSERT_TRUE(WaitCall("code 111"));
  sig_->Lose();
  ASSERT_TRUE(delays_.WaitUntil([](const auto& v) { return !v.empty(); }));
  for (const char* t : {"one", "two", "three"})
    session_->TestSend(Signal{.Type = t});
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

TEST_F(SessionTest, ReconnectWithAnotherCodeDropsTheRoom) {
  Start();
  auto media = std::make_shared<FakeMedia>("v1", "Ann", /*connected=*/true);
  sig_->Deliver(Hello("111"));
  ASSERT_TRUE(WaitCall("code 111"));
  session_->TestSetMedia(media);
  sig_->Lose();
  ASSERT_TRUE(delays_.WaitUntil([](const auto& v) { return !v.empty(); }));
  session_->TestSend(Signal{.Type = "stale"});
  sig_->Deliver(Hello("222"));
  ASSERT_TRUE(WaitCall("code 222"));
  EXPECT_TRUE(WaitLog("the server has lost this room"));
  EXPECT_TRUE(WaitCall("status The connection to the server was lost, so the session has ended."));
  EXPECT_TRUE(media->closed.Get().has_value());
  Drain();
  EXPECT_TRUE(sig_->sent.Get().empty());  // the outbox went with the room
}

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
  Drain();
  const auto sent = sig_->sent.Get();
  ASSERT_EQ(sent.size(), 64u);
  for (int i = 0; i < 64; ++i)
    EXPECT_EQ(sent[static_cast<std::size_t>(i)].Type, std::to_string(i));
}

TEST_F(SessionTest, FailedSendsWaitForTheNextHello) {
  Start();
  sig_->Deliver(Hello("111"));
  ASSERT_TRUE(WaitCall("code 111"));
  sig_->failing_sends = true;
  session_->TestSend(Signal{.Type = "kept"});
  EXPECT_TRUE(WaitLog("signalling send: fake: send failed"));
  sig_->failing_sends = false;
  sig_->Deliver(Hello("111"));
  ASSERT_TRUE(WaitSent(1));
  EXPECT_EQ(sig_->sent.Get()[0].Type, "kept");
}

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
    sig_ = std::make_shared<FakeSignaller>();
    ui_ = std::make_shared<FakeUI>();
    Start();
    auto media = std::make_shared<FakeMedia>("v1", "Ann", c.connected);
    session_->TestSetMedia(media);
    sig_->Deliver(c.message);
    sig_->Deliver(Signal{.Type = "error", .Message = "marker"});
    ASSERT_TRUE(WaitCall("status marker"));
    const auto calls = ui_->calls.Get();
    if (c.status) {
      EXPECT_EQ(media->closed.Get(), std::optional<std::string>(""));
      EXPECT_TRUE(Has(calls, "status " + *c.status));
    } else {
      EXPECT_FALSE(media->closed.Get().has_value());
    }
    Stop();
  }
}

TEST_F(SessionTest, ByeFinishesOrEndsOnlyTheMedia) {
  Start();
  auto media = std::make_shared<FakeMedia>("v1", "Ann", true);
  session_->TestSetMedia(media);
  // Bob joins; his consent dialog stays open.
  sig_->Deliver(Signal{.Type = "peer-joined", .Technician = "Bob", .Viewer = "v2"});
  ASSERT_TRUE(WaitCall("consent Bob"));
  session_->ByeFrom(media);  // Ann's goodbye while Bob is in the room
  ASSERT_TRUE(WaitCall("status The session has ended."));
  EXPECT_TRUE(sig_->closes.Get() == 0);

  auto second = std::make_shared<FakeMedia>("v2", "Bob", true);
  session_->TestSetMedia(second);
  session_->ByeFrom(second);
  ASSERT_TRUE(sig_->closes.WaitUntil([](int n) { return n == 1; }));
  EXPECT_TRUE(WaitCall("status Session ended. You can close this window."));
  EXPECT_EQ(sig_->sent.Get().back().Type, "leave");
}

TEST_F(SessionTest, MessagesAfterFinishAreIgnored) {
  sig_->close_ends_recv = false;
  Start();
  sig_->Deliver(Hello("111"));
  ASSERT_TRUE(WaitCall("code 111"));
  session_->Quit(kWait);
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

TEST_F(SessionTest, QuitReturnsWithinItsLimitWhenTheLoopIsBusyOrGone) {
  Start();
  core::Signal release;
  ASSERT_TRUE(session_->post([&] { (void)release.WaitFor(kWait); }));
  session_->Quit(50ms);  // returns although the loop cannot take the task
  release.Set();
  ASSERT_TRUE(sig_->closes.WaitUntil([](int n) { return n == 1; }));  // the queued finish ran

  Stop();
  EXPECT_TRUE(core::Is(result_.error(), core::ErrCancelled));
  EXPECT_FALSE(session_->post([] {}));
  session_->Quit(50ms);  // the loop is gone
}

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
  EXPECT_LT(cancel - calls.begin(),
            std::find(calls.begin(), calls.end(), "consent Bob") - calls.begin());
  ui_->Answer(true);
  ASSERT_TRUE(WaitSent(1));
  Drain();
  EXPECT_EQ(sig_->sent.Get(), (std::vector<Signal>{Signal{.Type = "accepted", .Viewer = "v2"}}));
}

TEST_F(SessionTest, ConsentAnswers) {
  struct Case {
    const char* what;
    std::function<void(FakeUI&)> answer;
    Signal want;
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
      EXPECT_TRUE(WaitCall("cancel"));
    }
    Stop();
  }
}

// Offers, candidates and connection states, over the in-memory WebRTC stack.
class OfferTest : public SessionTest {
 protected:
  void StartWithMedia(Config cfg = {}) {
    cfg.NewAPI = [api = api_]() -> core::Result<std::shared_ptr<rtc::API>> { return api; };
    cfg.Input = input_;
    cfg.ConsentTimeout = 1h;
    Start(std::move(cfg));
    sig_->Deliver(Hello("111"));
    sig_->Deliver(Signal{.Type = "peer-joined", .Technician = "Ann", .Viewer = "v1"});
    ASSERT_TRUE(WaitCall("consent Ann"));
  }
  void Accept() {
    ui_->Answer(true);
    ASSERT_TRUE(WaitSent(1));
    ASSERT_EQ(sig_->sent.Get()[0].Type, "accepted");
  }
  Signal Last() { return sig_->sent.Get().back(); }

  std::shared_ptr<testing::FakeAPI> api_ = std::make_shared<testing::FakeAPI>();
  std::shared_ptr<RecordingInput> input_ = std::make_shared<RecordingInput>();
};

TEST_F(OfferTest, OffersWithoutConsent) {
  StartWithMedia();
  // While the dialog is open: logged, no reply.
  sig_->Deliver(Signal{.Type = "offer", .SDP = "v=0", .Viewer = "v1"});
  ASSERT_TRUE(WaitLog("offer ignored: no consent for it"));
  ui_->Answer(false);
  ASSERT_TRUE(WaitSent(1));
  EXPECT_EQ(sig_->sent.Get()[0], (Signal{.Type = "rejected", .Viewer = "v1"}));
  // Once the request is closed: the viewer is told a new one is needed.
  sig_->Deliver(Signal{.Type = "offer", .SDP = "v=0", .Viewer = "v1"});
  ASSERT_TRUE(WaitSent(2));
  EXPECT_EQ(Last(), (Signal{.Type = "rejected",
                            .Message = "This session has ended. A new request is needed.",
                            .Viewer = "v1"}));
  EXPECT_EQ(api_->Last(), nullptr);
}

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
  EXPECT_GE(input_->releases.load(), 1);

  // A second offer renegotiates the same connection.
  sig_->Deliver(Signal{.Type = "offer", .SDP = "offer-2", .Viewer = "v1"});
  ASSERT_TRUE(sig_->sent.WaitUntil(
      [](const auto& v) { return v.back().Type == "answer" && v.size() == 4; }));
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
  peer->on_channel(channel);
  channel->on_open();
  peer->on_state(rtc::PeerState::kConnected);
  ASSERT_TRUE(WaitCall("indicator Ann"));
  ui_->PressEnd();
  ASSERT_TRUE(sig_->closes.WaitUntil([](int n) { return n == 1; }));
  const auto sent = sig_->sent.Get();
  EXPECT_EQ(sent[sent.size() - 2], (Signal{.Type = "rejected",
                                           .Message = "The person at the PC ended the session.",
                                           .Viewer = "v1"}));
  EXPECT_EQ(sent.back().Type, "leave");
  EXPECT_EQ(
      channel->Texts(),
      std::vector<std::string>{
          R"({"t":"bye","x":0,"y":0,"monitor":0,"text":"The person at the PC ended the session."})"});
  EXPECT_EQ(api_->closes->load(), 1);  // the peer itself may be gone by now
}

TEST_F(OfferTest, DataChannelsAndLANOnlyTurnedOnLate) {
  StartWithMedia();
  Accept();
  sig_->Deliver(Signal{.Type = "offer", .SDP = "offer-1", .Viewer = "v1"});
  ASSERT_TRUE(WaitSent(2));
  testing::FakePeer* peer = api_->Last();
  auto other = std::make_shared<testing::FakeDataChannel>("chat");
  peer->on_channel(other);
  EXPECT_FALSE(other->on_open || other->on_message || other->on_close);  // no handler at all

  // The same viewer announced again, now LAN-only: the media session made
  // without it ends; no control channel is open, so no goodbye is sent.
  sig_->Deliver(Signal{.Type = "peer-joined",
                       .Technician = "Ann",
                       .Viewer = "v1",
                       .LANOnly = true,
                       .LANAllow = {"192.168.0.0/16"}});
  ASSERT_TRUE(WaitLog("LAN-only: turned on during a session that started without it"));
  ASSERT_TRUE(WaitSent(3));
  const std::string reason =
      "LAN-only mode is on. The technician and this PC must be on the same network.";
  EXPECT_EQ(Last(), (Signal{.Type = "rejected", .Message = reason, .Viewer = "v1"}));
  EXPECT_TRUE(WaitCall("status " + reason));
  EXPECT_EQ(api_->closes->load(), 1);
}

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

TEST_F(OfferTest, LANOnlyWithoutUsableRangesRefusesTheOffer) {
  Config cfg;
  cfg.NewAPI = [api = api_]() -> core::Result<std::shared_ptr<rtc::API>> { return api; };
  cfg.ConsentTimeout = 1h;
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
  EXPECT_TRUE(WaitCall("status This PC couldn't get the network settings. Please try again."));
  EXPECT_EQ(api_->Last(), nullptr);  // no connection was made
}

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

}  // namespace
}  // namespace ovrix::session
