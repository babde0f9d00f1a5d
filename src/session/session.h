// The session controller: one per process.
//
// Session owns the signalling connection, the user interface, what is known
// of the viewer in the room, the consent state and at most one media session.
// All of that state is changed on one thread, the event loop that Run drives;
// every other thread (the signalling reader, timers, user-interface and
// WebRTC callbacks) hands its work to the loop with post() and never touches
// session state itself. Tasks posted for a consent request or a media session
// first check that it is still the current one, so late events do nothing.
#ifndef OVRIX_SESSION_SESSION_H_
#define OVRIX_SESSION_SESSION_H_

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "capture/capture.h"
#include "core/cancel.h"
#include "core/error.h"
#include "core/queue.h"
#include "core/signal.h"
#include "core/timer.h"
#include "encode/encoder.h"
#include "protocol/protocol.h"
#include "rtc/rtc.h"
#include "session/lan.h"
#include "session/signaller.h"
#include "transfer/clipboard.h"
#include "transfer/files.h"

namespace ovrix::session {

// The person's side of the session. Calls come from the event loop, except
// Consent, which runs on a thread of its own and blocks until answered, and
// ShowStatus, which the streaming loop also calls from its thread.
class UI {
 public:
  virtual ~UI() = default;
  // Asks the person to let the technician in; true when allowed.
  [[nodiscard]] virtual core::Result<bool> Consent(const std::string& technician,
                                                   const std::string& company) = 0;
  virtual void HideIndicator() = 0;
  virtual void ShowCode(const std::string& code) = 0;
  // Shows the live indicator and returns once it is up or has failed.
  // on_end runs later, on a thread of its own, when the person presses End;
  // on_fail runs when the indicator cannot be shown or stops unasked (inside
  // this call or later).
  virtual void ShowIndicator(const std::string& technician, std::function<void()> on_end,
                             std::function<void()> on_fail) = 0;
  virtual void ShowStatus(const std::string& status) = 0;
};

// Implemented by a UI that can close an open consent dialog as if the person
// had not answered.
class ConsentCanceller {
 public:
  virtual ~ConsentCanceller() = default;
  virtual void CancelConsent() = 0;
};

// Implemented by a UI that can show one sentence about a transfer.
class TransferNotifier {
 public:
  virtual ~TransferNotifier() = default;
  virtual void ShowTransfer(const std::string& text) = 0;
};

// The technician's mouse and keyboard on this PC.
class Input {
 public:
  virtual ~Input() = default;
  virtual void Button(std::int64_t button, bool down) = 0;
  virtual void Key(std::uint16_t vk, bool down) = 0;
  virtual void MoveTo(std::int32_t x, std::int32_t y) = 0;
  virtual void ReleaseAll() = 0;
  virtual void Wheel(std::int32_t dy) = 0;
};

// The session's view of one media session (one WebRTC connection to one
// viewer). Every method is called on the event loop.
class Media {
 public:
  virtual ~Media() = default;
  [[nodiscard]] virtual const std::string& ViewerID() const = 0;
  [[nodiscard]] virtual const std::string& Technician() const = 0;
  // Whether the connection has ever reached "connected".
  [[nodiscard]] virtual bool EverConnected() const = 0;
  // Whether going live raised the indicator for it.
  [[nodiscard]] virtual bool Indicated() const = 0;
  // The LAN-only policy it was made with, kept for its whole life whatever
  // the session hears later; none when it was made without LAN-only mode.
  [[nodiscard]] virtual const LANPolicy* LAN() const = 0;
  [[nodiscard]] bool LANOnly() const { return LAN() != nullptr; }
  // Stops input and streaming at once; safe to repeat.
  virtual void Halt() = 0;
  // Puts input on hold while a prompt is open, or releases the hold.
  virtual void SetHold(bool hold) = 0;
  // Says goodbye to the viewer with reason (may be empty) and closes the
  // connection, waiting a bounded time.
  virtual void Close(const std::string& reason) = 0;
  // Applies the viewer's offer; returns the answer to send.
  [[nodiscard]] virtual core::Result<std::string> Answer(const std::string& offer) = 0;
  [[nodiscard]] virtual core::Status AddRemoteCandidate(const rtc::CandidateInit& candidate) = 0;
  [[nodiscard]] virtual std::optional<rtc::CandidatePair> SelectedPair() = 0;
  // Offers a keyframe request to the streaming loop without waiting.
  virtual void RequestKeyframe() = 0;
  // The input gate (live lets input through; release lets go of held keys).
  virtual void SetLive(bool live) = 0;
  virtual void ReleaseInput() = 0;
  virtual void MarkConnected() = 0;
  virtual void MarkIndicated() = 0;
  // Starts the streaming loop for the life of the connection.
  virtual void StartStream() = 0;
  // Starts reporting where the agent's own windows lie on the streamed monitor.
  virtual void WatchOwn() = 0;
  // Starts sharing clipboard text for the life of the connection.
  virtual void StartClipboard() = 0;
};

// Geometry of the agent's own windows, in virtual-desktop pixels.
struct ScreenPoint {
  std::int32_t X = 0;
  std::int32_t Y = 0;
};
struct ScreenRect {
  std::int32_t X = 0;
  std::int32_t Y = 0;
  std::int32_t W = 0;
  std::int32_t H = 0;
};

// Stores one received file in folder; returns the stored file's full path.
using ReceiveFileFn = std::function<core::Result<std::string>(
    const std::string& folder, const transfer::Header& header, transfer::Reader& reader)>;

// Unattended mode: a technician approved ahead serves this PC without a
// consent dialog; the viewer is proven by its offer's certificate
// fingerprint, and a person who used the PC recently gets a notice that lets
// them cancel.
struct Unattended {
  std::string Technician;  // used for every viewer, shown on the indicator and notice
  std::string ViewerFP;    // pinned "sha-256 AB:CD:..." of the approved viewer
  // Time since the last keyboard or mouse input at the PC; unset: unknown.
  std::function<core::Result<core::Clock::duration>()> RecentInput;
  // Shows the notice for at most limit; true if the person cancelled.
  std::function<core::Result<bool>(const std::string& technician, core::Clock::duration limit)>
      Notice;
  std::function<void()> Started;                          // once, when the session is allowed
  std::function<void(const std::string& outcome)> Ended;  // once, at the end
};

// Whether every "a=fingerprint:" line of the offer, at session and media
// level, names the same SHA-256 fingerprint and that is the pinned one.
[[nodiscard]] bool OfferApproved(std::string_view sdp, std::string_view pinned);

// The session's settings and platform hooks. A zero duration or limit takes
// its default; an unset hook switches its feature off. Capture, encoding, the
// clipboard and the unattended mode add their hooks as they arrive.
struct Config {
  // The WebRTC stack; made on first use and kept. Unset: no media sessions.
  std::function<core::Result<std::shared_ptr<rtc::API>>()> NewAPI;
  // Capture and encoding; unset: the platform's capture front and encoder.
  std::function<core::Result<std::unique_ptr<capture::Capturer>>(int monitor)> Open;
  std::function<core::Result<std::unique_ptr<encode::Encoder>>(int width, int height)> NewEncoder;
  std::function<core::Result<std::vector<capture::Monitor>>()> Monitors;
  std::shared_ptr<session::Input> Input;  // required whenever a viewer may get control
  std::function<void(bool)> Probe;
  bool Testbuild = false;
  core::Clock::duration ConsentTimeout{};  // 0: 60 s
  core::Clock::duration ResumeWindow{};    // 0: 70 s
  std::function<core::Result<std::string>()> Downloads;
  std::function<core::Result<std::string>(std::stop_token, const std::string& technician)> PickFile;
  std::function<core::Result<std::uint64_t>(const std::string& folder)> FreeSpace;
  ReceiveFileFn ReceiveFile;  // unset: stored through a partial file in the folder
  std::shared_ptr<transfer::Clipboard> Clipboard;  // unset: no clipboard sharing
  std::function<core::Status()> SAS;
  std::function<bool(ScreenPoint, bool)> OwnWindowAt;
  std::function<bool()> OwnForeground;
  std::function<std::vector<ScreenRect>()> OwnRects;
  // The one DTLS certificate of every connection; unset: a new one each.
  std::shared_ptr<const rtc::Certificate> Certificate;
  // Set: unattended mode (PickFile is then switched off).
  std::optional<session::Unattended> Unattended;

  LANAddrOK lanAddrOK;
  LANPairOK lanPairOK;
  bool lanNoPairWatch = false;
  core::Clock::duration lanRefuseGrace{};  // 0: 8 s
  core::Clock::duration dialogOverlap{};   // 0: 2 s
  core::Clock::duration ownEvery{};        // 0: 1 s
  core::Clock::duration monitorsFresh{};   // 0: 2 s, how long a monitor listing is reused
  core::Clock::duration streamRetry{};     // 0: 1 s, the pause after a failed stream run
  core::Clock::duration clipPoll{};        // 0: 500 ms where used
  core::Clock::duration idleTimeout{};     // 0: 60 s where used
  core::Clock::duration getCooldown{};     // 0: 5 s where used
  core::Clock::duration offerWait{};       // 0: 120 s, for the technician to accept a file
  core::Clock::duration drainWait{};       // 0: 30 s, for a sent file to leave the channel
  int sessionFiles = 0;                    // 0: 100 where used
  std::int64_t sessionBytes = 0;           // 0: 10 GiB where used

  // The read loop's redial delays: the first, doubling up to the cap.
  core::Clock::duration redialFirst{};  // 0: 1 s
  core::Clock::duration redialCap{};    // 0: 15 s
  // How the read loop waits between redials (tests record the delays).
  std::function<core::Status(std::stop_token, core::Clock::duration)> sleep;  // unset: SleepFor
};

class mediaSession;

class Session {
 public:
  // Copies cfg with its defaults filled in; nothing starts.
  Session(std::shared_ptr<Signaller> sig, std::shared_ptr<UI> ui, Config cfg);
  // Waits for the thread that sends the final "leave", if one runs.
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Runs the event loop on the calling thread until token is cancelled
  // (returns core::ErrCancelled) or the session quits (returns success).
  core::Status Run(std::stop_token token);

  // Ends the session as if the person had ended it, waiting at most limit for
  // the final "leave" to go and the signalling to close. Any thread but the loop.
  void Quit(core::Clock::duration limit);

  // Hands task to the event loop; waits while the queue is full. False, at
  // once, when the loop has ended.
  bool post(std::function<void()> task);

  // Posted by the control channel when the viewer of media says goodbye.
  void ByeFrom(std::shared_ptr<Media> media);

  // For tests, until the offer handling makes media sessions: makes media the
  // current media session, as a posted task.
  void TestSetMedia(std::shared_ptr<Media> media);
  // For tests: the current media session, as the loop sees it once the tasks
  // posted before have run; none when the loop is not running.
  std::shared_ptr<Media> TestMedia();
  // For tests: sends m through the outbox, as a posted task.
  void TestSend(protocol::Signal m);

  static constexpr std::size_t kEventQueue = 256;
  static constexpr std::size_t kOutboxLimit = 64;
  // How long the end waits for "leave" to go out before it closes the
  // signalling connection.
  static constexpr auto kLeaveLimit = std::chrono::seconds(3);

 private:
  // The event queue, shared with timers and helper threads so that a late
  // callback can still post (and be refused) after the session is gone.
  // Tasks posted by the loop's own thread (a callback that a component calls
  // inline) never wait for room in the queue, which only that thread empties:
  // they go to a list of its own, run before the next queued task.
  struct Loop {
    core::Queue<std::function<void()>> events{kEventQueue};
    std::atomic<std::thread::id> thread;    // the loop's, while it runs
    std::deque<std::function<void()>> own;  // the loop's thread only

    bool Post(std::function<void()> task) {
      if (thread.load() == std::this_thread::get_id()) {
        own.push_back(std::move(task));
        return true;
      }
      return events.Send(std::move(task), {}).has_value();
    }
    // Posts from a thread of its own, for a caller that must not wait for
    // room in the queue (a thread of the WebRTC stack, say). The thread
    // holds only the loop; the task runs only while the loop runs.
    static void PostAside(const std::shared_ptr<Loop>& loop, std::function<void()> task);
  };
  struct ViewerInfo {
    std::string id;
    std::string technician;
    std::string company;
  };
  struct Ask;

  void readLoop(std::stop_token token);
  void onSignal(const protocol::Signal& m);
  void onHello(const protocol::Signal& m);
  void send(protocol::Signal m);
  void onSignallingLost();
  void onSignallingGone();
  void onPeerJoined(const protocol::Signal& m);
  void setNetwork(const protocol::Signal& m);
  void viewerGone();
  void onEnd(const std::string& viewer);
  void onBye(const std::shared_ptr<Media>& media);
  // told: the viewer already has the reason (finish sends it with "leave").
  void endMedia(const std::string& reason, const std::string& status, bool told = false);
  std::shared_ptr<core::Signal> finish(const std::string& reason);
  void closeSignalling();
  void shutdown();
  // Runs fn on a helper thread, which the session joins when it is
  // destroyed. A detachable helper is left to finish on its own instead: it
  // must hold shares of everything it touches and reach the session only by
  // posting (a consent dialog, which may stay up until its own time limit).
  void spawn(std::function<void()> fn, bool detachable = false);
  void reject(const std::string& viewer, const std::string& message);

  // Offers, candidates and going live (offer.cpp).
  void onOffer(const std::string& sdp);
  void onRemoteCandidate(const protocol::Signal& m);
  void sendCandidate(const std::shared_ptr<Media>& media, const rtc::CandidateInit& candidate);
  void onPeerState(const std::shared_ptr<Media>& media, rtc::PeerState state);
  bool indicate(const std::shared_ptr<Media>& media);
  void goLive(const std::shared_ptr<Media>& media);
  void lanRefuse(const std::shared_ptr<Media>& media);
  // Gathering of a LAN-only media session ended without a local candidate.
  void lanGatheredNone(const std::shared_ptr<Media>& media);
  // Makes the media session for the held viewer (tests may replace it).
  [[nodiscard]] core::Result<std::shared_ptr<Media>> makeMedia();

  // Consent (consent.cpp).
  void startAsk(const ViewerInfo& viewer);
  void closeAsk();
  void onAnswer(const std::shared_ptr<Ask>& ask, bool allowed,
                const std::optional<core::Error>& err);
  void acceptViewer();
  void dropConsent();

  // Unattended mode (unattended.cpp). The outcomes, as logged and handed to
  // Ended.
  static constexpr char kOutcomeFailed[] = "failed";
  static constexpr char kOutcomeBye[] = "bye";
  static constexpr char kOutcomeRefused[] = "refused";
  static constexpr char kOutcomePageLeft[] = "page-left";
  [[nodiscard]] bool unattended() const { return cfg_.Unattended.has_value(); }
  void unattendedPeerJoined(const protocol::Signal& m);
  void onNotice(bool cancelled, const std::optional<core::Error>& err);
  void unattendedStart();
  // Whether the offer may go on to the offer handling.
  [[nodiscard]] bool unattendedOffer(const std::string& sdp);
  // Stops the live media session at once; any thread.
  void haltLive();
  // Ends for good; the returned signal completes once "leave" went out and
  // the signalling is closed.
  std::shared_ptr<core::Signal> endUnattended(const std::string& outcome,
                                              const std::string& reason);

  friend class mediaSession;
  friend core::Result<std::shared_ptr<mediaSession>> newMedia(Session& s);

  Config cfg_;
  const std::shared_ptr<Signaller> sig_;
  const std::shared_ptr<UI> ui_;
  const std::shared_ptr<Loop> loop_;  // shared with timers and helper threads

  std::atomic<bool> over_{false};
  std::shared_ptr<core::Signal> leaving_;  // set once "leave" is on its way (loop thread)
  std::once_flag close_once_;
  core::Signal quit_;
  // Unattended mode: the live media session, for stopping it from any
  // thread, a stop asked for, and the indicator having failed.
  std::atomic<std::shared_ptr<Media>> live_;
  std::atomic<bool> halting_{false};
  std::atomic<bool> indicator_down_{false};

  struct Helper {
    std::shared_ptr<std::atomic<bool>> finished;
    std::jthread thread;
  };
  std::mutex threads_mu_;        // guards helpers_
  std::vector<Helper> helpers_;  // the final "leave", consent dialogs and their cancelling

  // Event loop only from here on.
  std::vector<protocol::ICEServer> ice_;
  std::optional<LANPolicy> lan_;
  std::string code_;
  std::optional<ViewerInfo> viewer_;
  std::shared_ptr<Ask> asking_;
  std::shared_ptr<Ask> last_ask_;
  bool accepted_ = false;
  core::Timer offer_by_;
  std::shared_ptr<Media> media_;
  std::shared_ptr<rtc::API> api_;
  bool down_ = false;
  core::Timer down_by_;
  std::vector<protocol::Signal> outbox_;
  bool u_started_ = false;    // unattended: the indicator is up, viewers are accepted
  bool u_noticing_ = false;   // unattended: a notice is on screen
  bool u_indicated_ = false;  // unattended: the indicator is to be hidden at the end
};

}  // namespace ovrix::session

#endif  // OVRIX_SESSION_SESSION_H_
