#include "encode/supervise.h"

#include <condition_variable>
#include <cstdint>
#include <optional>
#include <utility>

#include "core/log.h"
#include "core/text.h"
#include "encode/encoder.h"

namespace ovrix::encode {
namespace {

// What a worker announces: a step begun, or the end of setup.
struct setupEvent {
  std::string step;  // the step begun; empty for the final announcement
  bool done = false;
  core::Status outcome;  // of the final announcement
};

// One round's hand-over of announcements without buffering: an announcement
// returns only once the supervisor has taken it or has given up on the round.
// Shared by the supervisor and the worker's hooks, which may outlive it.
class handOver {
 public:
  // On the worker: true once the supervisor has taken ev, false if it gave up.
  bool announce(setupEvent ev) {
    std::unique_lock lock(mu_);
    // One worker per round announces one thing at a time; the wait only
    // guards the slot should that ever change, and ends with the round.
    cv_.wait(lock, [&] { return over_ || !pending_; });
    if (over_) return false;
    pending_ = std::move(ev);
    const std::uint64_t ticket = ++announced_;
    cv_.notify_all();
    cv_.wait(lock, [&] { return over_ || taken_ >= ticket; });
    return taken_ >= ticket;
  }

  // On the supervisor: the next announcement, or nothing once deadline passes.
  std::optional<setupEvent> next(core::Deadline deadline) {
    std::unique_lock lock(mu_);
    if (!cv_.wait_until(lock, deadline, [&] { return pending_.has_value(); })) return std::nullopt;
    std::optional<setupEvent> ev = std::move(pending_);
    pending_.reset();
    ++taken_;
    cv_.notify_all();
    return ev;
  }

  // Ends the round: every waiting and later announcement answers false.
  void end() {
    std::lock_guard lock(mu_);
    over_ = true;
    cv_.notify_all();
  }

 private:
  // mu_ guards everything below; cv_ signals each change.
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<setupEvent> pending_;
  std::uint64_t announced_ = 0;
  std::uint64_t taken_ = 0;
  bool over_ = false;
};

}  // namespace

void hungSet::add(const std::string& step) {
  std::lock_guard lock(mu_);
  names_.insert(step);
}

bool hungSet::has(const std::string& step) const {
  std::lock_guard lock(mu_);
  return names_.contains(step);
}

std::shared_ptr<hungSet> processHungSet() {
  static const std::shared_ptr<hungSet> set = std::make_shared<hungSet>();
  return set;
}

core::Status supervise(const startWorker& start, core::Clock::duration stepLimit,
                       std::shared_ptr<hungSet> hung) {
  for (;;) {
    auto round = std::make_shared<handOver>();
    start(setupHooks{
        .skip = [hung](const std::string& step) { return hung->has(step); },
        .begin =
            [round](const std::string& step) {
              return round->announce({step, false, {}});
            },
        .finish =
            [round](const core::Status& outcome) {
              return round->announce({std::string(), true, outcome});
            },
    });

    std::string step;
    while (std::optional<setupEvent> ev = round->next(core::DeadlineAfter(stepLimit))) {
      if (ev->done) {
        round->end();
        return ev->outcome;
      }
      step = std::move(ev->step);
    }
    round->end();
    if (step.empty()) {
      return core::Fail(core::Errorf("{}: encoder setup never started", ErrNoUsableEncoder));
    }
    core::Logf("encode: setup step {} hung; setting up again without it", core::Quote(step));
    hung->add(step);
  }
}

}  // namespace ovrix::encode
