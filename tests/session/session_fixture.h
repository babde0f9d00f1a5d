// The session under test with the fakes of session_fakes.h around it, and
// (OfferTest) an in-memory WebRTC stack.
#ifndef OVRIX_TESTS_SESSION_SESSION_FIXTURE_H_
#define OVRIX_TESTS_SESSION_SESSION_FIXTURE_H_

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/log.h"
#include "fake_rtc.h"
#include "fake_screen.h"
#include "session/media.h"
#include "session/session.h"
#include "session_fakes.h"

namespace ovrix::session::testing {

using namespace std::chrono_literals;
using protocol::Signal;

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
    runner_ = std::jthread([this](std::stop_token token) {
      result_ = session_->Run(token);
      returned_.Set();
    });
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
  core::Signal returned_;  // Run has returned; result_ holds what it gave
  Watched<std::vector<core::Clock::duration>> delays_;
};

class OfferTest : public SessionTest {
 public:
  // What GoLive made: the peer, the open control channel and the media session.
  struct Live {
    FakePeer* peer = nullptr;
    std::shared_ptr<FakeDataChannel> control;
    std::shared_ptr<mediaSession> media;
  };

 protected:
  void StartWithMedia(Config cfg = {}) {
    cfg.NewAPI = [api = api_]() -> core::Result<std::shared_ptr<rtc::API>> { return api; };
    screen_->Wire(cfg);
    if (!no_injector_) cfg.Input = input_;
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

  // Accepts, answers the offer, opens the control channel and connects.
  Live GoLive(Config cfg = {}) {
    StartWithMedia(std::move(cfg));
    Accept();
    sig_->Deliver(Signal{.Type = "offer", .SDP = "offer-1", .Viewer = "v1"});
    EXPECT_TRUE(WaitSent(2));
    Live live = ConnectLatest();
    if (live.peer != nullptr) {
      EXPECT_TRUE(WaitCall("indicator Ann"));
    }
    return TakeMedia(std::move(live));
  }

  // The peer of the latest answered offer, its control channel opened and the
  // connection up; no peer when none was made.
  Live ConnectLatest() {
    Live live;
    live.peer = api_->Last();
    if (live.peer == nullptr) return live;
    live.control = std::make_shared<FakeDataChannel>("input");
    live.peer->on_channel(live.control);
    live.control->on_open();
    live.peer->on_state(rtc::PeerState::kConnected);
    return live;
  }

  // live with the session's media session, once the connection counts.
  Live TakeMedia(Live live) {
    if (live.peer != nullptr) {
      live.media = std::dynamic_pointer_cast<mediaSession>(session_->TestMedia());
    }
    return live;
  }

 public:
  // The control messages sent on channel so far.
  static std::vector<protocol::Control> Controls(FakeDataChannel& channel) {
    std::vector<protocol::Control> out;
    for (const std::string& text : channel.Texts()) {
      core::Result<protocol::Control> c = protocol::ParseControl(text);
      EXPECT_TRUE(c) << text;
      if (c) out.push_back(std::move(*c));
    }
    return out;
  }
  // Waits until a control message sent on channel satisfies pred; returns it.
  static std::optional<protocol::Control> WaitControl(
      FakeDataChannel& channel, const std::function<bool(const protocol::Control&)>& pred,
      std::size_t skip = 0) {
    const auto until = std::chrono::steady_clock::now() + kWait;
    while (std::chrono::steady_clock::now() < until) {
      std::vector<protocol::Control> all = Controls(channel);
      for (std::size_t i = skip; i < all.size(); ++i)
        if (pred(all[i])) return all[i];
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return std::nullopt;
  }

 protected:
  std::shared_ptr<FakeAPI> api_ = std::make_shared<FakeAPI>();
  std::shared_ptr<RecordingInput> input_ = std::make_shared<RecordingInput>();
  bool no_injector_ = false;  // the PC cannot take the technician's input
  std::shared_ptr<FakeScreen> screen_ = std::make_shared<FakeScreen>();
};

}  // namespace ovrix::session::testing

#endif  // OVRIX_TESTS_SESSION_SESSION_FIXTURE_H_
