/*
 * Checks supervise, which starts a worker, gives each of its steps a time limit and starts a fresh
 * worker when a step hangs. scriptedWorkers plays the worker side: each start runs the same steps
 * on a new thread, asks the hooks at every step and notes the answers under the worker's number.
 * Hung steps are kept in a hungSet, which later supervisions can share. Tests call finish before
 * they read said, since workers may still be running when supervise returns.
 */
#include "encode/supervise.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/signal.h"
#include "encode/encoder.h"
#include "fake_codec.h"

namespace ovrix::encode {
namespace {

using std::chrono::milliseconds;

// A step of a scripted worker.
struct step {
  std::string name;
  bool hangs = false;     // waits for release after begin
  milliseconds takes{0};  // sleeps this long after begin
};

// Starts scripted workers on threads of its own and records what they were
// told; joins them when destroyed, after letting hanging steps go on.
class scriptedWorkers {
 public:
  explicit scriptedWorkers(std::vector<step> steps, core::Status outcome = {})
      : steps_(std::move(steps)), outcome_(std::move(outcome)) {}
  // The threads use this object, so they are joined before its members go. Without release first,
  // join would wait for a hanging step until kHangBound runs out.
  ~scriptedWorkers() {
    release.Set();
    for (std::thread& t : threads_)
      t.join();
  }

  startWorker start() {
    return [this](setupHooks hooks) {
      // The number is taken before the thread starts, so the first worker is 0 and its replacement
      // 1, however the threads interleave.
      const int worker = started_++;
      threads_.emplace_back([this, worker, hooks = std::move(hooks)] { run(worker, hooks); });
    };
  }

  // Lets the workers end, and waits for them.
  void finish() {
    release.Set();
    for (std::thread& t : threads_)
      t.join();
    // Emptied so that the destructor doesn't join the same threads again, which would throw.
    threads_.clear();
  }

  [[nodiscard]] int started() const { return started_; }
  [[nodiscard]] std::vector<std::string> said() const {
    std::lock_guard lock(mu_);
    return said_;
  }

  core::Signal release;

 private:
  void note(int worker, const std::string& what) {
    std::lock_guard lock(mu_);
    said_.push_back(std::to_string(worker) + " " + what);
  }

  void run(int worker, const setupHooks& hooks) {
    for (const step& s : steps_) {
      if (hooks.skip(s.name)) {
        note(worker, "skipped " + s.name);
        continue;
      }
      const bool go = hooks.begin(s.name);
      // Noted before the hang or sleep, so that a step that gets stuck still shows as begun.
      note(worker, (go ? "began " : "refused ") + s.name);
      if (!go) return;
      // The wait is bounded, so a test that never sets release still ends. Afterwards the worker
      // goes on to its next step, as after a stuck call that returns late.
      if (s.hangs) (void)release.WaitFor(kHangBound);
      if (s.takes.count() > 0) std::this_thread::sleep_for(s.takes);
    }
    const bool taken = hooks.finish(outcome_);
    // supervise may return before this note is written, so a test must join the worker before it
    // looks for it.
    note(worker, taken ? "finished" : "finish refused");
  }

  const std::vector<step> steps_;
  const core::Status outcome_;
  int started_ = 0;  // used on the supervising thread only
  std::vector<std::thread> threads_;
  mutable std::mutex mu_;
  std::vector<std::string> said_;
};

TEST(HungSetTest, RemembersWhatWasAdded) {
  hungSet hung;
  EXPECT_FALSE(hung.has("gpu"));
  hung.add("gpu");
  EXPECT_TRUE(hung.has("gpu"));
  EXPECT_FALSE(hung.has("cpu"));
}

TEST(SuperviseTest, FinalReportEndsTheSupervisionWithItsOutcome) {
  const core::Error failure = core::Errorf("{}: gpu: broken", ErrNoUsableEncoder);
  for (const core::Status& outcome : {core::Status{}, core::Status(core::Fail(failure))}) {
    auto hung = std::make_shared<hungSet>();
    scriptedWorkers workers({{"startup"}, {"gpu"}}, outcome);
    core::Status got = supervise(workers.start(), std::chrono::seconds(10), hung);
    ASSERT_EQ(got.has_value(), outcome.has_value());
    if (!got) {
      EXPECT_EQ(got.error(), failure);
    }
    workers.finish();
    EXPECT_EQ(workers.started(), 1);
    EXPECT_EQ(workers.said(),
              (std::vector<std::string>{"0 began startup", "0 began gpu", "0 finished"}));
  }
}

TEST(SuperviseTest, WorkerThatNeverBeginsFails) {
  auto hung = std::make_shared<hungSet>();
  int started = 0;
  // The starter drops the hooks, so no step begins within the 20 ms. There is no step to blame and
  // skip, so no second worker is started.
  core::Status got = supervise([&](setupHooks) { ++started; }, milliseconds(20), hung);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(), "encode: no usable encoder: encoder setup never started");
  EXPECT_TRUE(core::Is(got.error(), ErrNoUsableEncoder));
  EXPECT_EQ(started, 1);
}

TEST(SuperviseTest, HungStepIsRecordedAndSkippedByAFreshWorker) {
  auto hung = std::make_shared<hungSet>();
  scriptedWorkers workers({{"startup"}, {"gpu", true}, {"software"}});
  core::Status got = supervise(workers.start(), milliseconds(200), hung);
  EXPECT_TRUE(got);
  EXPECT_TRUE(hung->has("gpu"));
  EXPECT_FALSE(hung->has("startup"));
  EXPECT_EQ(workers.started(), 2);

  // The abandoned worker, once its stuck step returns, is refused everything.
  workers.finish();
  const std::vector<std::string> said = workers.said();
  // Worker 1 starts only after worker 0 has hung, so the first two entries are fixed. "0 refused
  // software" and "1 finished" come from two running threads and may land in either order, hence
  // the searches.
  const std::vector<std::string> first(said.begin(), said.begin() + 2);
  EXPECT_EQ(first, (std::vector<std::string>{"0 began startup", "0 began gpu"}));
  EXPECT_NE(std::find(said.begin(), said.end(), "0 refused software"), said.end());
  EXPECT_NE(std::find(said.begin(), said.end(), "1 skipped gpu"), said.end());
  EXPECT_NE(std::find(said.begin(), said.end(), "1 finished"), said.end());

  // A later setup sharing the set never tries the step.
  scriptedWorkers later({{"startup"}, {"gpu", true}, {"software"}});
  EXPECT_TRUE(supervise(later.start(), std::chrono::seconds(10), hung));
  later.finish();
  EXPECT_EQ(later.started(), 1);
  EXPECT_EQ(later.said(), (std::vector<std::string>{"0 began startup", "0 skipped gpu",
                                                    "0 began software", "0 finished"}));
}

TEST(SuperviseTest, EveryStepGetsTheWholeLimit) {
  // Three steps of 0.4 of the limit each: together longer than one limit.
  auto hung = std::make_shared<hungSet>();
  // 500 * 2 / 5 is 200 ms a step and 600 ms in all. Each step has 300 ms to spare, so a slow
  // machine is not easily taken for a hang.
  const milliseconds limit(500);
  scriptedWorkers workers(
      {{"a", false, limit * 2 / 5}, {"b", false, limit * 2 / 5}, {"c", false, limit * 2 / 5}});
  EXPECT_TRUE(supervise(workers.start(), limit, hung));
  workers.finish();
  // A second worker would mean that the clock had not started anew at each begin.
  EXPECT_EQ(workers.started(), 1);
  EXPECT_FALSE(hung->has("a") || hung->has("b") || hung->has("c"));
}

TEST(SuperviseTest, HooksAfterTheSupervisionAnswerFalse) {
  auto hung = std::make_shared<hungSet>();
  setupHooks kept;
  std::thread worker;
  core::Status got = supervise(
      [&](setupHooks hooks) {
        // This copy is called after supervise has returned, so the hooks must not depend on
        // anything that ends with that call.
        kept = hooks;
        worker = std::thread([hooks] { (void)hooks.finish({}); });
      },
      std::chrono::seconds(10), hung);
  worker.join();
  EXPECT_TRUE(got);
  EXPECT_FALSE(kept.begin("late"));
  EXPECT_FALSE(kept.finish({}));
}

}  // namespace
}  // namespace ovrix::encode
