// The media session's side of streaming: one stream::Run after another for
// the life of the connection, with the capturer, encoder and track it uses and
// the stream states it reports to the person and the viewer.
#include <utility>

#include "core/log.h"
#include "core/thread.h"
#include "session/media.h"
#include "session/texts.h"
#include "stream/stream.h"

namespace ovrix::session {

// Fills the monitor cache before the loop needs it. A failed listing is only logged and the loop
// starts regardless, since each run asks for monitors itself.
void mediaSession::startStream() {
  if (monitorListing listed = monitorList(); listed.err) core::Logf("monitors: {}", *listed.err);
  // The thread's share of the media session keeps it alive until streamLoop returns, so the plain
  // this captured by the loop's lambdas stays valid.
  core::Go([self = shared_from_this()] { self->streamLoop(); });
}

void mediaSession::streamLoop() {
  const std::stop_token token = stop_.get_token();
  while (!token.stop_requested()) {
    // Each run has its own token, so a monitor switch can end just the run.
    auto run = std::make_shared<std::stop_source>();
    // If the connection's token is already cancelled, this callback runs inside its own
    // constructor, so the run starts out cancelled instead of missing the stop.
    const std::stop_callback follow(token, [run] { run->request_stop(); });
    int monitor = 0;
    protocol::Quality quality;
    {
      std::lock_guard lock(mu_);
      monitor = monitor_;
      quality = quality_;
      // Stored under the same lock that reads monitor_. A pick made before this block is read
      // here, and one made after it finds this run's cancel, so no switch falls between two runs.
      run_cancel_ = [run] { run->request_stop(); };
    }
    const core::Status ended = stream::Run(
        run->get_token(), [this](int index) { return open(index); },
        [this](int w, int h) { return newEncoder(w, h); },
        [this](std::span<const std::uint8_t> au, std::chrono::nanoseconds d) {
          return sink(au, d);
        },
        [this](const protocol::State& state) { onState(state); },
        {stream::WithMonitor(monitor),
         stream::WithMonitorList(
             [this] { return listForStream(); },
             [this](const std::vector<capture::Monitor>& list) { onFallback(list); }),
         stream::WithLoss(*loss_), stream::WithKeyframe(keys_),
         stream::WithQualityChanges(quality_ch_), stream::WithQuality(quality)});
    run->request_stop();
    // A finished connection falls out at the loop condition. A clean end or a cancelled run, such
    // as a monitor switch, starts the next run at once; other errors wait streamRetry first so
    // that a lasting fault does not spin.
    if (token.stop_requested() || ended || core::Is(ended.error(), core::ErrCancelled)) continue;
    core::Logf("stream: {}", ended.error());
    if (!core::SleepFor(token, cfg_.streamRetry)) break;
  }
  std::lock_guard lock(mu_);
  // From here on pickMonitor finds no run to cancel and only records the index.
  run_cancel_ = nullptr;
}

core::Result<std::unique_ptr<capture::Capturer>> mediaSession::open(int index) {
  core::Result<std::unique_ptr<capture::Capturer>> capturer = cfg_.Open(index);
  if (!capturer) return capturer;
  if (auto* pointer = dynamic_cast<capture::PointerSwitch*>(capturer->get())) {
    // The closure holds the shared flag and not the media session, so a capturer that lives longer
    // can still read it.
    pointer->ShowPointerWhen([show = show_pointer_] { return show->load(); });
  }
  return capturer;
}

core::Result<std::unique_ptr<encode::Encoder>> mediaSession::newEncoder(int width, int height) {
  core::Result<std::unique_ptr<encode::Encoder>> encoder = cfg_.NewEncoder(width, height);
  std::lock_guard lock(mu_);
  // Rewritten on every attempt, so a later success clears it. onState reads it to tell a PC
  // without a usable encoder from other encoder failures.
  no_encoder_ = !encoder && core::Is(encoder.error(), encode::ErrNoUsableEncoder);
  return encoder;
}

core::Status mediaSession::sink(std::span<const std::uint8_t> access_unit,
                                std::chrono::nanoseconds duration) {
  const std::shared_ptr<rtc::VideoTrack> track = pc_->Video();
  if (!track) return core::Fail(core::Error::New("webrtc: no video track"));
  return track->WriteSample(access_unit, duration);
}

// Tells the person only about changes that matter. With no usable encoder, kEncoderFailed shows
// kNoVideo; the next state has no sentence but follows one, so kVideoBack is shown once; further
// states show nothing. The viewer is sent every state.
void mediaSession::onState(const protocol::State& state) {
  std::string sentence;
  bool had_sentence = false;
  {
    std::lock_guard lock(mu_);
    if (state == stream::kEncoderFailed && no_encoder_) sentence = texts::kNoVideo;
    had_sentence = !state_text_.empty();
    state_ = state;
    state_text_ = sentence;
  }
  if (!sentence.empty()) {
    ui_->ShowStatus(sentence);
  } else if (had_sentence) {
    ui_->ShowStatus(texts::kVideoBack);
  }
  (void)trySendControl(protocol::Control{.T = "state", .Text = sentence, .State = state});
}

// Goes past the monitorList cache, so the streaming loop decides on a current listing.
core::Result<std::vector<capture::Monitor>> mediaSession::listForStream() {
  return cfg_.Monitors();
}

// Keeps the choice twice: quality_ seeds the next run, while the queue reaches the one now
// running.
void mediaSession::setQuality(const protocol::Quality& quality) {
  if (quality != "auto" && quality != "sharper" && quality != "smoother") return;
  {
    std::lock_guard lock(mu_);
    quality_ = quality;
  }
  // The newest choice always gets in: make room by dropping the oldest.
  while (!quality_ch_.TrySend(quality)) {
    // A closed queue refuses every send, so without this check the loop would never end.
    if (quality_ch_.Closed()) return;
    (void)quality_ch_.TryRecv();
  }
}

}  // namespace ovrix::session
