/*
 * Runs a support session as tasks on one event loop. A reader thread receives signalling messages
 * and posts them, and Run executes the tasks one at a time, so the handlers change session state
 * without locks. Messages that cannot be sent wait in an outbox until the next "hello" flushes it.
 * An ordinary end goes through finish, which sends "leave" and closes the signalling on helper
 * threads; shutdown clears whatever is left when the loop stops.
 */
#include "session/session.h"

#include <utility>

#include "core/log.h"
#include "core/thread.h"
#include "session/texts.h"

namespace ovrix::session {

using namespace texts;

using namespace std::chrono_literals;
using protocol::Signal;

namespace {

constexpr auto kDefaultConsentTimeout = 60s;
constexpr auto kDefaultResumeWindow = 70s;
constexpr auto kDefaultLANRefuseGrace = 8s;
constexpr auto kDefaultDialogOverlap = 2s;
constexpr auto kDefaultOwnEvery = 1s;
constexpr auto kDefaultRedialFirst = 1s;
constexpr auto kDefaultRedialCap = 15s;
constexpr auto kDefaultMonitorsFresh = 2s;
constexpr auto kDefaultStreamRetry = 1s;

template <typename D>
void Default(D& value, D fallback) {
  if (value == D::zero()) value = fallback;
}

}  // namespace

Session::Session(std::shared_ptr<Signaller> sig, std::shared_ptr<UI> ui, Config cfg)
    : cfg_(std::move(cfg)),
      sig_(std::move(sig)),
      ui_(std::move(ui)),
      loop_(std::make_shared<Loop>()) {
  // The conversion gives both arguments the same type; with a plain 60s the template could not
  // deduce D.
  Default(cfg_.ConsentTimeout, core::Clock::duration(kDefaultConsentTimeout));
  Default(cfg_.ResumeWindow, core::Clock::duration(kDefaultResumeWindow));
  Default(cfg_.lanRefuseGrace, core::Clock::duration(kDefaultLANRefuseGrace));
  Default(cfg_.dialogOverlap, core::Clock::duration(kDefaultDialogOverlap));
  Default(cfg_.ownEvery, core::Clock::duration(kDefaultOwnEvery));
  Default(cfg_.redialFirst, core::Clock::duration(kDefaultRedialFirst));
  Default(cfg_.redialCap, core::Clock::duration(kDefaultRedialCap));
  Default(cfg_.monitorsFresh, core::Clock::duration(kDefaultMonitorsFresh));
  Default(cfg_.streamRetry, core::Clock::duration(kDefaultStreamRetry));
  if (!cfg_.sleep) cfg_.sleep = core::SleepFor;
  if (!cfg_.Open) cfg_.Open = capture::Open;
  if (!cfg_.NewEncoder) cfg_.NewEncoder = encode::New;
  if (!cfg_.Monitors) cfg_.Monitors = capture::Monitors;
  if (cfg_.Unattended) cfg_.PickFile = nullptr;  // the PC never offers files unattended
}

// The helpers are taken out under the lock but joined after it is released, so one that is still
// running can take the lock itself. The local vector dies before the members do, so threads using
// the session still find it intact.
Session::~Session() {
  std::vector<Helper> helpers;
  {
    std::lock_guard lock(threads_mu_);
    helpers.swap(helpers_);
  }
  // Each jthread joins as it goes.
}

void Session::spawn(std::function<void()> fn, bool detachable) {
  if (detachable) {
    core::Go(std::move(fn));
    return;
  }
  auto finished = std::make_shared<std::atomic<bool>>(false);
  // Declared before the lock, so it is destroyed after the lock is released. Clearing out finished
  // helpers at each call keeps the list from growing over a long session.
  std::vector<Helper> done;  // joined outside the lock
  std::lock_guard lock(threads_mu_);
  std::erase_if(helpers_, [&](Helper& h) {
    if (!h.finished->load()) return false;
    done.push_back(std::move(h));
    return true;
  });
  helpers_.push_back(Helper{finished, core::Joined([fn = std::move(fn), finished] {
                              fn();
                              // Set as the last step, so joining a helper marked finished takes
                              // hardly any time.
                              finished->store(true);
                            })});
}

void Session::Loop::PostAside(const std::shared_ptr<Loop>& loop, std::function<void()> task) {
  core::Go([loop, task = std::move(task)]() mutable { (void)loop->Post(std::move(task)); });
}

bool Session::post(std::function<void()> task) {
  return loop_->Post(std::move(task));
}

core::Status Session::Run(std::stop_token token) {
  std::stop_source loop_stop;
  std::stop_callback on_cancel(token, [&] { loop_stop.request_stop(); });
  // The reader has a stop source of its own: when quit_ ends the loop, the reader is told to stop
  // only after shutdown has run.
  std::stop_source reader_stop;
  std::stop_callback reader_on_cancel(token, [&] { reader_stop.request_stop(); });
  std::jthread reader = core::Joined([this, stop = reader_stop.get_token()] { readLoop(stop); });

  // quit_ is a Signal; wake the loop by stopping its wait when it is set.
  std::jthread quit_watch = core::Joined([this, &loop_stop](std::stop_token own) {
    if (quit_.Wait(own).has_value()) loop_stop.request_stop();
  });

  // Set before the first task runs, because Post compares against it to spot calls made from the
  // loop itself.
  loop_->thread.store(std::this_thread::get_id());
  while (!loop_stop.stop_requested()) {
    if (!loop_->own.empty()) {
      // Moved out and removed before it runs, since the task may append to the same list.
      std::function<void()> task = std::move(loop_->own.front());
      loop_->own.pop_front();
      task();
      continue;
    }
    core::Result<std::function<void()>> task = loop_->events.Recv(loop_stop.get_token());
    if (!task) break;
    (*task)();
  }

  // The thread id is still set here, so posts made from this thread during the shutdown go to the
  // own list and cannot block on a full queue.
  shutdown();
  // Done: later posts fail at once, and the tasks still queued are dropped
  // here rather than kept until the loop itself goes. A task may hold a
  // media session whose channel handlers hold the loop: kept, they would
  // keep each other alive for good.
  loop_->events.Close();
  while (loop_->events.TryRecv()) {
  }
  loop_->thread.store(std::thread::id{});
  loop_->own.clear();
  quit_watch.request_stop();
  reader_stop.request_stop();
  reader.join();  // the closed signalling ends a Recv in progress
  // If the session has quit and the token is cancelled as well, the quit wins and the result is
  // success.
  if (token.stop_requested() && !quit_.IsSet()) return core::Fail(core::ErrCancelled);
  return {};
}

// Runs on the reader thread and hands every change of session state to the loop. With the
// defaults, failures in a row wait 1, 2, 4, 8, 15 and then 15 seconds again; one received message
// resets the delay.
void Session::readLoop(std::stop_token token) {
  core::Clock::duration delay = cfg_.redialFirst;
  while (!token.stop_requested()) {
    core::Result<Signal> m = sig_->Recv();
    if (m) {
      post([this, m = std::move(*m)] { onSignal(m); });
      delay = cfg_.redialFirst;
      continue;
    }
    if (token.stop_requested() || over_.load()) return;
    core::Logf("signalling: {}", m.error());
    // Posted at each failure; onSignallingLost ignores the repeats while the outage lasts.
    post([this] { onSignallingLost(); });
    if (!cfg_.sleep(token, delay)) return;
    delay = std::min(delay * 2, cfg_.redialCap);
  }
}

void Session::onSignal(const Signal& m) {
  if (over_.load()) return;
  if (m.Type == "end") {
    onEnd(m.Viewer);
  } else if (m.Type == "error") {
    ui_->ShowStatus(m.Message);
  } else if (m.Type == "hello") {
    onHello(m);
  } else if (m.Type == "peer-left") {
    viewerGone();
  } else if (m.Type == "peer-joined") {
    onPeerJoined(m);
  } else if (m.Type == "offer") {
    // The server names the viewer each offer and candidate comes from: only
    // the viewer this session is for may make or feed its connection.
    if (!m.Viewer.empty() && (!viewer_ || m.Viewer != viewer_->id)) {
      core::Logf("offer ignored: it came from another viewer");
      return;
    }
    if (unattended() && !unattendedOffer(m.SDP)) return;
    onOffer(m.SDP);
  } else if (m.Type == "candidate") {
    // Compared with the media session rather than viewer_, because a connected session can outlive
    // its viewer's place in the room.
    if (!m.Viewer.empty() && media_ && m.Viewer != media_->ViewerID()) return;
    onRemoteCandidate(m);
  }
}

void Session::onHello(const Signal& m) {
  const bool was_down = down_;
  down_ = false;
  down_by_.Stop();

  // Both codes must be known and differ: the first "hello" finds code_ empty, and a reconnection
  // to the same room brings the same code.
  if (!code_.empty() && !m.Code.empty() && m.Code != code_) {
    core::Logf("the server has lost this room");
    if (unattended()) {
      (void)endUnattended(kOutcomeFailed, "");
      return;
    }
    viewerGone();
    outbox_.clear();
    endMedia("", kStatusServerLost);
  }
  if (!m.Code.empty() && (m.Code != code_ || was_down)) {
    code_ = m.Code;
    if (!unattended()) ui_->ShowCode(code_);
  }
  // Swapped out first, because send puts a message back into outbox_ when it fails, which would
  // change the list during the loop.
  std::vector<Signal> pending;
  pending.swap(outbox_);
  for (Signal& message : pending)
    send(std::move(message));
}

void Session::send(Signal m) {
  if (!down_) {
    core::Status sent = sig_->Send(m);
    if (sent) return;
    core::Logf("signalling send: {}", sent.error());
  }
  // At 64 waiting messages the new one is dropped and the older ones stay.
  if (outbox_.size() >= kOutboxLimit) return;
  outbox_.push_back(std::move(m));
}

void Session::reject(const std::string& viewer, const std::string& message) {
  send(Signal{.Type = "rejected", .Message = message, .Viewer = viewer});
}

void Session::onSignallingLost() {
  if (down_ || over_.load()) return;
  down_ = true;
  // Started once per outage, so the window counts from the first failure. The timer holds its own
  // share of the loop, and the session is touched only inside the posted task.
  down_by_ = core::AfterFunc(cfg_.ResumeWindow,
                             [this, loop = loop_] { loop->Post([this] { onSignallingGone(); }); });
  if (!media_) ui_->ShowStatus(kStatusUnreachable);
}

void Session::onSignallingGone() {
  // A "hello" may have been handled between the timer firing and this task running.
  if (!down_) return;
  core::Logf("signalling gone too long");
  if (unattended()) {
    (void)endUnattended(kOutcomeFailed, "");
    return;
  }
  viewerGone();
  outbox_.clear();
  endMedia("", kStatusServerLost);
}

void Session::onPeerJoined(const Signal& m) {
  // The same viewer announced again only refreshes the network settings; consent is not asked a
  // second time.
  if (viewer_ && !m.Viewer.empty() && m.Viewer == viewer_->id) {
    setNetwork(m);
    if (lan_ && media_ && !media_->LANOnly()) {
      core::Logf("LAN-only: turned on during a session that started without it");
      media_->Halt();
      endMedia(kLANOnlyReason, kLANOnlyReason);
    }
    return;
  }
  if (unattended()) {
    unattendedPeerJoined(m);
    return;
  }
  // Must come before setNetwork, since it clears ice_ and lan_.
  viewerGone();
  setNetwork(m);
  viewer_ = ViewerInfo{m.Viewer, m.Technician, m.Company};
  startAsk(*viewer_);
}

// Keeps the two exclusive: under a LAN-only policy the list of ICE servers is empty, and otherwise
// no policy is set.
void Session::setNetwork(const Signal& m) {
  if (m.LANOnly) {
    lan_.emplace(m.LANAllow, cfg_.lanAddrOK, cfg_.lanPairOK);
    ice_.clear();
  } else {
    ice_ = m.ICE;
    lan_.reset();
  }
}

void Session::viewerGone() {
  closeAsk();
  dropConsent();
  outbox_.clear();
  viewer_.reset();
  ice_.clear();
  lan_.reset();
  // A connection that was once up survives its viewer leaving the room; one that never got there
  // is closed.
  if (media_ && !media_->EverConnected()) endMedia("", "");
}

void Session::onEnd(const std::string& viewer) {
  if (unattended()) {
    (void)endUnattended(kOutcomeFailed, "");
    return;
  }
  // An empty viewer means everyone. The viewer and the media session are checked separately
  // because they may belong to different viewers.
  if (viewer.empty() || (viewer_ && viewer == viewer_->id)) viewerGone();
  if (media_ && (viewer.empty() || viewer == media_->ViewerID())) {
    endMedia("", kStatusAccessEnded);
  }
}

void Session::onBye(const std::shared_ptr<Media>& media) {
  if (media != media_) return;
  if (unattended()) {
    (void)endUnattended(kOutcomeBye, "");
    return;
  }
  // Another technician has taken the place in the room, so only the old connection ends, not the
  // whole session.
  if (viewer_ && viewer_->technician != media->Technician()) {
    endMedia("", "");
    return;
  }
  (void)finish("");
}

void Session::endMedia(const std::string& reason, const std::string& status, bool told) {
  if (!media_) return;
  // Emptied before anything is closed, so a nested call finds no media session and returns.
  const std::shared_ptr<Media> m = std::exchange(media_, nullptr);
  // A copy, because a failed exchange overwrites its first argument with the value found, and m is
  // still needed below.
  std::shared_ptr<Media> was_live = m;
  live_.compare_exchange_strong(was_live, nullptr);
  dropConsent();
  m->Close(reason);
  if (m->Indicated()) ui_->HideIndicator();
  if (!told && !reason.empty() && viewer_ && viewer_->id == m->ViewerID()) {
    reject(m->ViewerID(), reason);
  }
  ui_->ShowStatus(status.empty() ? kStatusEnded : status);
}

std::shared_ptr<core::Signal> Session::finish(const std::string& reason) {
  auto done = std::make_shared<core::Signal>();
  // A second call gets a signal that is already set, even if the first goodbye is still on its
  // way.
  if (over_.exchange(true)) {
    done->Set();
    return done;
  }
  // The goodbye first, on a thread of its own: closing the media and taking
  // the bar down take seconds, and the process may end soon after this. The
  // technician's reason goes just before "leave", in the same order as ever.
  std::optional<Signal> why;
  // Decided before endMedia, which clears media_. The told flag then keeps endMedia from sending
  // the same reason again.
  if (media_ && !reason.empty() && viewer_ && viewer_->id == media_->ViewerID() && !down_) {
    why = Signal{.Type = "rejected", .Message = reason, .Viewer = media_->ViewerID()};
  }
  auto left = std::make_shared<core::Signal>();
  leaving_ = left;
  spawn([this, why = std::move(why), left] {
    if (why) (void)sig_->Send(*why);
    (void)sig_->Send(Signal{.Type = "leave"});
    left->Set();
  });
  endMedia(reason, kStatusFinished, /*told=*/true);
  viewerGone();
  down_by_.Stop();
  // Waits on another helper so the loop is not held up; done is set only after the signalling has
  // been closed.
  spawn([this, done, left] {
    (void)left->WaitFor(kLeaveLimit);
    closeSignalling();
    done->Set();
  });
  return done;
}

void Session::closeSignalling() {
  // Both the helper started by finish and the loop's shutdown can get here, on different threads.
  std::call_once(close_once_, [this] { (void)sig_->Close(); });
}

void Session::shutdown() {
  viewerGone();
  endMedia("", "");
  down_by_.Stop();
  offer_by_.Stop();
  // A goodbye on its way is let through before the connection closes.
  if (leaving_) (void)leaving_->WaitFor(kLeaveLimit);
  closeSignalling();
}

void Session::Quit(core::Clock::duration limit) {
  // One deadline covers both waits, so together they stay within limit.
  const core::Deadline deadline = core::DeadlineAfter(limit);
  struct HandBack {
    core::Signal ready;
    std::mutex mu;
    std::shared_ptr<core::Signal> finished;
  };
  // Shared with the task, which may run after this call has timed out and returned.
  auto hand_back = std::make_shared<HandBack>();
  // Done directly rather than as a task, so streaming and input need not wait for the tasks
  // already queued.
  if (unattended()) haltLive();
  Loop::PostAside(loop_, [this, hand_back] {
    auto finished = unattended() ? endUnattended(kOutcomeBye, kPersonEnded) : finish(kPersonEnded);
    {
      std::lock_guard lock(hand_back->mu);
      hand_back->finished = std::move(finished);
    }
    hand_back->ready.Set();
  });

  if (!hand_back->ready.Wait({}, deadline)) return;
  std::shared_ptr<core::Signal> finished;
  {
    std::lock_guard lock(hand_back->mu);
    finished = hand_back->finished;
  }
  (void)finished->Wait({}, deadline);
}

void Session::ByeFrom(std::shared_ptr<Media> media) {
  post([this, media = std::move(media)] { onBye(media); });
}

void Session::TestSend(Signal m) {
  post([this, m = std::move(m)] { send(m); });
}

void Session::TestSetMedia(std::shared_ptr<Media> media) {
  post([this, media = std::move(media)] { media_ = media; });
}

std::shared_ptr<Media> Session::TestMedia() {
  // Both results are shared, so a task that runs after the five-second wait has expired does not
  // write to a finished stack frame.
  auto got = std::make_shared<std::shared_ptr<Media>>();
  auto done = std::make_shared<core::Signal>();
  if (!post([this, got, done] {
        *got = media_;
        done->Set();
      })) {
    return nullptr;
  }
  if (!done->WaitFor(std::chrono::seconds(5))) return nullptr;
  return *got;
}

}  // namespace ovrix::session
