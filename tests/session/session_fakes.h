// Fakes around the session under test, free of any test framework (a fuzz
// target uses them too): a scripted signalling connection, a user interface
// that records its calls, a recording input and log.
#ifndef OVRIX_TESTS_SESSION_SESSION_FAKES_H_
#define OVRIX_TESTS_SESSION_SESSION_FAKES_H_

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "core/log.h"
#include "core/queue.h"
#include "session/session.h"

namespace ovrix::session::testing {

using namespace std::chrono_literals;
using protocol::Signal;

inline constexpr auto kWait = 10s;  // only ends a test that is already failing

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

class FakeUI final : public UI, public ConsentCanceller, public TransferNotifier {
 public:
  void ShowTransfer(const std::string& text) override {
    calls.Update([&](auto& v) { v.push_back("transfer " + text); });
  }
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
    if (hide_hook) hide_hook();
  }
  std::function<void()> hide_hook;  // set before the session starts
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
    if (indicator_fails) {
      if (before_indicator_fails) before_indicator_fails();
      on_fail();  // the bar could not be shown
    }
  }
  std::atomic<bool> indicator_fails{false};
  std::function<void()> before_indicator_fails;  // set before the session starts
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

// Records every input call as a line: "button 0 1", "key 65 0",
// "move 32768 32768", "wheel -120", "release".
class RecordingInput final : public Input {
 public:
  void Button(std::int64_t b, bool down) override {
    Add("button " + std::to_string(b) + (down ? " 1" : " 0"));
  }
  void Key(std::uint16_t vk, bool down) override {
    Add("key " + std::to_string(vk) + (down ? " 1" : " 0"));
  }
  void MoveTo(std::int32_t x, std::int32_t y) override {
    Add("move " + std::to_string(x) + " " + std::to_string(y));
  }
  void ReleaseAll() override {
    releases.fetch_add(1);
    Add("release");
  }
  void Wheel(std::int32_t dy) override { Add("wheel " + std::to_string(dy)); }
  void Add(std::string line) {
    events.Update([&](auto& v) { v.push_back(std::move(line)); });
  }
  std::atomic<int> releases{0};
  Watched<std::vector<std::string>> events;
};

class FakeMedia final : public Media {
 public:
  FakeMedia(std::string viewer, std::string technician, bool connected)
      : viewer_(std::move(viewer)), technician_(std::move(technician)), connected_(connected) {}
  const std::string& ViewerID() const override { return viewer_; }
  const std::string& Technician() const override { return technician_; }
  bool EverConnected() const override { return connected_; }
  bool Indicated() const override { return connected_; }
  const LANPolicy* LAN() const override { return nullptr; }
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
  void StartStream() override {}
  void WatchOwn() override {}
  void StartClipboard() override {}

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

// Polls cond until it holds; false if it still does not after kWait.
inline bool WaitFor(const std::function<bool()>& cond) {
  const auto until = std::chrono::steady_clock::now() + kWait;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

inline bool Has(const std::vector<std::string>& v, const std::string& s) {
  return std::find(v.begin(), v.end(), s) != v.end();
}

inline Signal Hello(std::string code) {
  return Signal{.Type = "hello", .Code = std::move(code)};
}

}  // namespace ovrix::session::testing

#endif  // OVRIX_TESTS_SESSION_SESSION_FAKES_H_
