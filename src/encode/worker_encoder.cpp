#include "encode/worker_encoder.h"

#include <atomic>
#include <cstdint>
#include <stop_token>
#include <string>
#include <utility>

#include "core/encoding.h"
#include "core/queue.h"
#include "core/signal.h"
#include "core/thread.h"
#include "encode/convert.h"
#include "encode/drive.h"

namespace ovrix::encode {
namespace {

// Where the worker puts the answer to one Encode. A late answer, after the
// call ran out of time, lands here and is dropped with the slot.
using answerSlot = core::Queue<core::Result<core::Bytes>>;

int even(int n) noexcept {
  return n & ~1;
}

// What a worker and its Encoder share; the worker keeps it alive for as long as
// it runs, even after the Encoder is gone.
struct workerState {
  explicit workerState(const encoderSettings& s)
      : settings(s), picture(NV12Size(s.width, s.height)) {}

  const encoderSettings settings;
  // Encode's tasks, one at a time, each the slot for its answer. Closed by
  // Close; the worker then finishes the task in hand and ends.
  core::Queue<std::shared_ptr<answerSlot>> tasks{1};
  // Set by the worker as its last act, after the codec is destroyed.
  core::Signal exited;
  // Requests from any thread, taken (and reset) by the worker at each picture.
  std::atomic<bool> wantKeyframe{false};
  std::atomic<int> wantKbps{0};
  // Written by the worker before it announces the end of setup; read by the
  // Encoder's thread only after the supervisor has taken that announcement.
  std::string name;
  ChromaLayout layout = ChromaLayout::kInterleaved;  // the chosen codec's
  // The converted picture, and whether it is the same as the one before:
  // written by Encode before it hands a task over and read by the worker
  // within that task. Once a call has run out of time the encoder is dead and
  // nothing writes them again.
  core::Bytes picture;
  bool unchanged = false;
};

// Runs Encode's tasks until tasks is closed.
void serve(workerState& state, codec& active) {
  std::vector<core::Bytes> ready;
  for (;;) {
    // No time limit: this is the worker idling, and Close ends the wait.
    core::Result<std::shared_ptr<answerSlot>> slot = state.tasks.Recv(std::stop_token{});
    if (!slot) return;
    const bool keyframe = state.wantKeyframe.exchange(false);
    const int kbps = state.wantKbps.exchange(0);
    (void)(*slot)->TrySend(
        encodeOnWorker(active, ready, state.picture, keyframe, kbps, kOutputWait, state.unchanged));
  }
}

// The worker thread: setup, then the tasks, then teardown, all on this thread.
// Nobody joins it: once it sets exited it touches nothing but its own state,
// so setup and hooks (which may hold what the caller made) go before that.
void run(std::shared_ptr<workerState> state, setupFunc setup, setupHooks hooks) {
  core::Result<chosen> picked = setup(hooks, state->settings);
  setup = nullptr;
  if (!picked) {
    // An abandoned worker has nobody to tell.
    if (!core::Is(picked.error(), ErrSetupAbandoned)) {
      (void)hooks.finish(core::Fail(picked.error()));
    }
  } else {
    state->name = std::move(picked->name);
    state->layout = picked->layout;
    state->wantKeyframe.store(true);  // the first real picture is a keyframe
    if (hooks.finish({})) serve(*state, *picked->active);
    picked->active.reset();
  }
  hooks = {};
  state->exited.Set();
}

class workerEncoder final : public Encoder {
 public:
  workerEncoder(std::shared_ptr<workerState> state, encoderLimits limits)
      : state_(std::move(state)), limits_(limits) {}
  workerEncoder(const workerEncoder&) = delete;
  workerEncoder& operator=(const workerEncoder&) = delete;

  // A worker still stuck in its codec past the close limit is left to end by
  // itself; it keeps its state alive.
  ~workerEncoder() override { (void)Close(); }

  // Encoder interface.
  core::Status Close() override {
    if (closed_) return {};
    closed_ = true;
    dead_ = true;
    state_->tasks.Close();
    if (!state_->exited.WaitFor(limits_.close)) {
      return core::Fail(core::Error::New("encode: encoder did not shut down"));
    }
    return {};
  }

  core::Result<core::Bytes> Encode(const capture::Frame& frame) override {
    if (dead_) return core::Fail(ErrEncoderClosed);
    if (core::Status fits = check(frame); !fits) return core::Fail(fits.error());
    const encoderSettings& s = state_->settings;
    // An unchanged picture is the one converted last time, still in place.
    if (frame.Changed || !converted_) {
      if (state_->layout == ChromaLayout::kPlanar) {
        BGRAToI420(state_->picture, frame.BGRA, s.width, s.height, frame.Stride);
      } else {
        BGRAToNV12(state_->picture, frame.BGRA, s.width, s.height, frame.Stride);
      }
      converted_ = true;
    }
    state_->unchanged = !frame.Changed;

    auto slot = std::make_shared<answerSlot>(1);
    const core::Deadline deadline = core::DeadlineAfter(limits_.call);
    if (core::Status sent = state_->tasks.Send(slot, std::stop_token{}, deadline); !sent) {
      return stuck();
    }
    core::Result<core::Result<core::Bytes>> answer = slot->Recv(std::stop_token{}, deadline);
    if (!answer) return stuck();
    return std::move(*answer);
  }

  std::string Name() const override { return state_->name; }

  void RequestKeyframe() override { state_->wantKeyframe.store(true); }

  void SetBitrate(int kbps) override {
    if (kbps > 0) state_->wantKbps.store(kbps);
  }

 private:
  // The size and stride checks, before anything reaches the worker.
  [[nodiscard]] core::Status check(const capture::Frame& frame) const {
    const encoderSettings& s = state_->settings;
    if (even(frame.W) != s.width || even(frame.H) != s.height) {
      return core::Fail(core::Errorf("encode: {}x{} frame for a {}x{} encoder", frame.W, frame.H,
                                     s.width, s.height));
    }
    if (std::int64_t{frame.Stride} < std::int64_t{4} * s.width ||
        frame.BGRA.size() < BGRAInputSize(s.width, s.height, frame.Stride)) {
      return core::Fail(core::Errorf("encode: {} bytes with stride {} is too small for {}x{}",
                                     frame.BGRA.size(), frame.Stride, s.width, s.height));
    }
    return {};
  }

  core::Result<core::Bytes> stuck() {
    dead_ = true;
    return core::Fail(core::Error::New("encode: encoder stuck"));
  }

  const std::shared_ptr<workerState> state_;
  const encoderLimits limits_;
  // Used on the Encoder's one calling thread only.
  bool dead_ = false;       // closed, or a call ran out of time: Encode refuses
  bool closed_ = false;     // Close has run
  bool converted_ = false;  // state_->picture holds the last picture given
};

}  // namespace

setupFunc pickFrom(std::vector<candidate> candidates) {
  return [candidates = std::move(candidates)](const setupHooks& hooks,
                                              const encoderSettings& settings) {
    return pick(candidates, hooks, settings);
  };
}

core::Result<std::unique_ptr<Encoder>> openEncoder(encoderSettings settings, setupFunc setup,
                                                   encoderLimits limits,
                                                   std::shared_ptr<hungSet> hung) {
  if (settings.width < 2 || settings.height < 2 || settings.fps <= 0 || settings.kbps <= 0) {
    return core::Fail(core::Errorf("encode: bad encoder settings {}x{} {} fps {} kbps",
                                   even(settings.width), even(settings.height), settings.fps,
                                   settings.kbps));
  }
  settings.width = even(settings.width);
  settings.height = even(settings.height);

  // Each round of the supervision starts a fresh worker; only the last one
  // can become the encoder. A worker of an earlier round was abandoned and
  // ends by itself.
  std::shared_ptr<workerState> state;
  const auto start = [&](setupHooks hooks) {
    state = std::make_shared<workerState>(settings);
    core::Go([state, setup, hooks = std::move(hooks)]() mutable {
      run(std::move(state), std::move(setup), std::move(hooks));
    });
  };
  // On failure the worker has reported it and is ending, or never began a
  // step and may never end: either way nothing waits for it.
  if (core::Status ready = supervise(start, limits.step, std::move(hung)); !ready) {
    return core::Fail(ready.error());
  }
  return std::make_unique<workerEncoder>(std::move(state), limits);
}

}  // namespace ovrix::encode
