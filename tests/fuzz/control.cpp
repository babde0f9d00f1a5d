// Fuzzes the control channel as a hostile viewer drives it: each input is
// one message on the "input" channel of a live session (made once, with the
// in-memory WebRTC stack and screen of the session tests). The first byte
// says whether one of the agent's own windows has the keyboard focus; the
// rest is the message.
//
// Besides what the sanitizers catch, the input that reaches the PC is
// checked: buttons are left, middle or right; absolute positions lie in
// 0..65535; a press reaches the PC only after the own-window check said the
// pointer is elsewhere; and no key goes down while an own window has the
// focus.
//
// "bye" and "page-left" end the live session for good, which would leave
// every later input nothing to reach; they are passed over here (the session
// tests cover them).
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <thread>

#include "../session/fake_rtc.h"
#include "../session/fake_screen.h"
#include "../session/session_fakes.h"
#include "core/log.h"
#include "protocol/protocol.h"
#include "session/session.h"

namespace {

using namespace ovrix;
using namespace ovrix::session::testing;

// What the own-window checks say: whether an own window has the focus (set
// per input), and what the pointer check last said, for the press that
// follows it.
struct OwnWindowAnswer {
  std::atomic<bool> focus{false};
  std::mutex mu;
  bool asked = false;
  bool own = false;
};

class CheckingInput final : public session::Input {
 public:
  explicit CheckingInput(std::shared_ptr<OwnWindowAnswer> own) : own_(std::move(own)) {}

  void Button(std::int64_t b, bool down) override {
    if (b < 0 || b > 2) __builtin_trap();
    if (!down) return;
    std::lock_guard lock(own_->mu);
    if (!own_->asked || own_->own) __builtin_trap();
    own_->asked = false;
  }
  void Key(std::uint16_t, bool down) override {
    if (down && own_->focus.load()) __builtin_trap();
  }
  void MoveTo(std::int32_t x, std::int32_t y) override {
    if (x < 0 || x > 65535 || y < 0 || y > 65535) __builtin_trap();
  }
  void ReleaseAll() override {}
  void Wheel(std::int32_t) override {}

 private:
  std::shared_ptr<OwnWindowAnswer> own_;
};

// The viewer's end of the control channel: what the agent sends is dropped.
class QuietChannel final : public rtc::DataChannel {
 public:
  const std::string& Label() const override { return label_; }
  void OnOpen(std::function<void()> h) override { on_open = std::move(h); }
  void OnMessage(std::function<void(std::span<const std::uint8_t>, bool)> h) override {
    on_message = std::move(h);
  }
  void OnClose(std::function<void()>) override {}
  std::uint64_t BufferedAmount() const override { return 0; }
  core::Status Send(std::span<const std::uint8_t>) override { return {}; }
  core::Status SendText(std::string_view) override { return {}; }
  void Close() override {}

  std::function<void()> on_open;
  std::function<void(std::span<const std::uint8_t>, bool)> on_message;

 private:
  std::string label_ = "input";
};

class Discard final : public core::LogSink {
 public:
  void Write(std::string_view) override {}
};

// One live session for the whole run.
class LiveSession {
 public:
  LiveSession() {
    core::SetLogSink(std::make_shared<Discard>());
    session::Config cfg;
    cfg.NewAPI = [api = api_]() -> core::Result<std::shared_ptr<rtc::API>> { return api; };
    screen_->Wire(cfg);
    cfg.Input = std::make_shared<CheckingInput>(own_);
    cfg.OwnWindowAt = [own = own_](session::ScreenPoint at, bool) {
      std::lock_guard lock(own->mu);
      own->asked = true;
      own->own = at.X < 100;  // the agent's window: the screen's left edge
      return own->own;
    };
    cfg.OwnForeground = [own = own_] { return own->focus.load(); };
    cfg.ConsentTimeout = 1h;
    cfg.ResumeWindow = 1h;
    session_ = std::make_unique<session::Session>(sig_, ui_, std::move(cfg));
    runner_ = std::jthread([this](std::stop_token token) { (void)session_->Run(token); });

    sig_->Deliver(Hello("111"));
    sig_->Deliver(Signal{.Type = "peer-joined", .Technician = "Ann", .Viewer = "v1"});
    Require(ui_->calls.WaitUntil([](const auto& v) { return Has(v, "consent Ann"); }));
    ui_->Answer(true);
    Require(sig_->sent.WaitUntil([](const auto& v) { return !v.empty(); }));
    sig_->Deliver(Signal{.Type = "offer", .SDP = "offer-1", .Viewer = "v1"});
    Require(sig_->sent.WaitUntil([](const auto& v) { return v.size() >= 2; }));
    FakePeer* peer = api_->Last();
    Require(peer != nullptr);
    peer->on_channel(control_);
    control_->on_open();
    peer->on_state(rtc::PeerState::kConnected);
    Require(ui_->calls.WaitUntil([](const auto& v) { return Has(v, "indicator Ann"); }));
  }
  LiveSession(const LiveSession&) = delete;
  LiveSession& operator=(const LiveSession&) = delete;
  ~LiveSession() {
    runner_.request_stop();
    runner_.join();
  }

  void Deliver(bool own_focus, std::span<const std::uint8_t> message) {
    own_->focus.store(own_focus);
    control_->on_message(message, false);
  }

 private:
  static void Require(bool ok) {
    if (!ok) __builtin_trap();  // the harness could not go live
  }

  std::shared_ptr<OwnWindowAnswer> own_ = std::make_shared<OwnWindowAnswer>();
  std::shared_ptr<FakeSignaller> sig_ = std::make_shared<FakeSignaller>();
  std::shared_ptr<FakeUI> ui_ = std::make_shared<FakeUI>();
  std::shared_ptr<FakeAPI> api_ = std::make_shared<FakeAPI>();
  std::shared_ptr<FakeScreen> screen_ = std::make_shared<FakeScreen>();
  std::shared_ptr<QuietChannel> control_ = std::make_shared<QuietChannel>();
  std::unique_ptr<session::Session> session_;
  std::jthread runner_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static LiveSession live;
  if (size == 0) return 0;
  const std::span<const std::uint8_t> message(data + 1, size - 1);
  const core::Result<protocol::Control> parsed = protocol::ParseControl(
      std::string_view(reinterpret_cast<const char*>(message.data()), message.size()));
  if (parsed && (parsed->T == "bye" || parsed->T == "page-left")) return 0;
  live.Deliver((data[0] & 1) != 0, message);
  return 0;
}
