// Inside the encoder: setup under supervision, so that a codec whose setup
// hangs cannot block the caller for long.
//
// An encoder is set up on its worker thread in named steps (one per candidate
// codec, plus whatever a platform needs first). The worker announces each step
// to a supervisor on the caller's thread, which gives every step a time limit.
// A step that overruns is recorded by name in a hung set, the worker is
// abandoned (every later announcement it makes answers false, so it winds down
// by itself whenever its stuck call returns), and setup starts again on a
// fresh worker that skips the recorded step.
//
// Threads: supervise runs on the caller's thread and blocks it for the whole
// setup. The hooks are called on the worker; each call waits only until the
// supervisor takes it or gives up on the worker. A hungSet may be used from any
// thread.
#ifndef OVRIX_ENCODE_SUPERVISE_H_
#define OVRIX_ENCODE_SUPERVISE_H_

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "core/cancel.h"
#include "core/error.h"

namespace ovrix::encode {

// The time a setup step may take before the supervisor gives up on it.
inline constexpr std::chrono::seconds kStepLimit{12};

// What a worker uses to talk to its supervisor. The functions are safe to call
// after the supervision has ended; they then answer as for an abandoned worker.
struct setupHooks {
  // True if the step hung in an earlier attempt and must not be tried.
  std::function<bool(const std::string& step)> skip;
  // Announces the step; false means the supervisor gave up on this worker,
  // which must stop (with ErrSetupAbandoned).
  std::function<bool(const std::string& step)> begin;
  // Announces the end of setup with its outcome; false means the supervisor
  // gave up on this worker, which must tear down and end.
  std::function<bool(const core::Status& outcome)> finish;
};

// The names of setup steps that hung. Only grows; add and has hold the lock
// for their whole run.
class hungSet {
 public:
  void add(const std::string& step);
  [[nodiscard]] bool has(const std::string& step) const;

 private:
  // mu_ guards names_.
  mutable std::mutex mu_;
  std::set<std::string, std::less<>> names_;
};

// The set shared by every encoder setup of the process, so a step that hung
// once is skipped until the process ends. Made on first use.
[[nodiscard]] std::shared_ptr<hungSet> processHungSet();

// Starts one worker that sets up with the given hooks (on a thread of its own;
// the call itself must return at once).
using startWorker = std::function<void(setupHooks hooks)>;

// Runs one setup. Each round calls start once and waits for the worker's
// announcements, each within stepLimit of the one before (or of the start):
//   - the final one ends the supervision with its outcome, returned as it is;
//   - when time runs out before the worker began any step, the failure is
//     "encode: no usable encoder: encoder setup never started";
//   - when time runs out during a step, the step is added to hung and a new
//     round begins with a fresh worker.
// The workers keep hung alive for as long as they run.
[[nodiscard]] core::Status supervise(const startWorker& start, core::Clock::duration stepLimit,
                                     std::shared_ptr<hungSet> hung);

}  // namespace ovrix::encode

#endif  // OVRIX_ENCODE_SUPERVISE_H_
