// A screen for session tests: monitors the test can change, capturers that
// hand out the pictures the test pushes (and otherwise wait), and an encoder
// that turns every picture into one small access unit.
#ifndef OVRIX_TESTS_SESSION_FAKE_SCREEN_H_
#define OVRIX_TESTS_SESSION_FAKE_SCREEN_H_

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "capture/capture.h"
#include "core/queue.h"
#include "encode/encoder.h"
#include "session/session.h"

namespace ovrix::session::testing {

class FakeScreen : public std::enable_shared_from_this<FakeScreen> {
 public:
  // A picture for the capturer of monitor, or a failure for it.
  struct Shot {
    int monitor = 0;
    std::optional<core::Error> failure;
  };

  void SetMonitors(std::vector<capture::Monitor> m) {
    std::lock_guard lock(mu_);
    monitors_ = std::move(m);
  }
  void FailListing(bool fail) { listing_fails_.store(fail); }
  std::vector<int> Opens() {
    std::lock_guard lock(mu_);
    return opens_;
  }
  int Listings() { return listings_.load(); }
  // While held, listings wait until released (or 10 s); the test sees how
  // many are under way and how many ever were at once.
  void HoldListings(bool hold) {
    {
      std::lock_guard lock(mu_);
      held_ = hold;
    }
    cv_.notify_all();
  }
  int ListingsWaiting() {
    std::lock_guard lock(mu_);
    return waiting_;
  }
  int MostListingsAtOnce() {
    std::lock_guard lock(mu_);
    return most_at_once_;
  }
  // Makes the capturer of monitor return one picture, or fail with failure.
  void Push(int monitor, std::optional<core::Error> failure = std::nullopt) {
    (void)shots_.TrySend(Shot{monitor, std::move(failure)});
  }
  std::atomic<bool> no_encoder{false};
  std::atomic<bool> pointer_shown{false};

  // The three hooks of the session's Config.
  void Wire(Config& cfg) {
    auto self = shared_from_this();
    cfg.Monitors = [self]() -> core::Result<std::vector<capture::Monitor>> {
      self->listings_.fetch_add(1);
      std::unique_lock lock(self->mu_);
      self->most_at_once_ = std::max(self->most_at_once_, ++self->waiting_);
      self->cv_.wait_for(lock, std::chrono::seconds(10), [&] { return !self->held_; });
      --self->waiting_;
      if (self->listing_fails_.load()) return core::Fail(core::Error::New("fake: no monitors"));
      return self->monitors_;
    };
    cfg.Open = [self](int index) -> core::Result<std::unique_ptr<capture::Capturer>> {
      std::lock_guard lock(self->mu_);
      self->opens_.push_back(index);
      return std::make_unique<capturer>(self, index);
    };
    cfg.NewEncoder = [self](int, int) -> core::Result<std::unique_ptr<encode::Encoder>> {
      if (self->no_encoder.load())
        return core::Fail(core::Errorf("{}: fake", encode::ErrNoUsableEncoder));
      return std::make_unique<encoder>();
    };
  }

 private:
  class capturer final : public capture::Capturer, public capture::PointerSwitch {
   public:
    capturer(std::shared_ptr<FakeScreen> s, int monitor) : s_(std::move(s)), monitor_(monitor) {}
    core::Status Close() override { return {}; }
    core::Result<capture::Frame> Next(std::stop_token token) override {
      for (;;) {
        core::Result<Shot> shot = s_->shots_.Recv(token);
        if (!shot) return core::Fail(shot.error());
        if (shot->monitor != monitor_) continue;  // meant for another capturer
        if (shot->failure) return core::Fail(*shot->failure);
        if (show_) s_->pointer_shown.store(show_());
        return capture::Frame{.BGRA = pixels_, .W = 4, .H = 2, .Stride = 16, .Changed = true};
      }
    }
    void ShowPointerWhen(std::function<bool()> show) override { show_ = std::move(show); }

   private:
    std::shared_ptr<FakeScreen> s_;
    int monitor_;
    std::function<bool()> show_;
    std::vector<std::uint8_t> pixels_ = std::vector<std::uint8_t>(32, 0x40);
  };

  class encoder final : public encode::Encoder {
   public:
    core::Status Close() override { return {}; }
    core::Result<core::Bytes> Encode(const capture::Frame&) override {
      return core::Bytes{0, 0, 0, 1, 0x65, 0x88};
    }
    std::string Name() const override { return "fake"; }
    void RequestKeyframe() override {}
    void SetBitrate(int) override {}
  };

  std::mutex mu_;
  std::condition_variable cv_;
  bool held_ = false;
  int waiting_ = 0;
  int most_at_once_ = 0;
  std::vector<capture::Monitor> monitors_ = {{.Index = 0, .W = 1920, .H = 1080, .Primary = true}};
  std::vector<int> opens_;
  std::atomic<int> listings_{0};
  std::atomic<bool> listing_fails_{false};
  core::Queue<Shot> shots_{64};
};

}  // namespace ovrix::session::testing

#endif  // OVRIX_TESTS_SESSION_FAKE_SCREEN_H_
