// One WebRTC connection to one viewer: its video track and RTCP reader, the
// viewer's data channels, the queues into the streaming loop, and the input
// gate. Made on the event loop by newMedia when the first offer of an
// accepted viewer arrives; answered once per offer; ended by halt and close.
//
// Threads: newMedia, answer, close and sendBye run on the event loop; halt
// also on WebRTC threads; the stack's callbacks run on its threads and touch
// only atomics and fields under mu_ or input_mu_, posting everything else.
// The streaming loop and the own-window watcher run on threads of their own
// for the life of the connection; they hold a share of the media session and
// use only its own copies of the session's settings, never the session.
#ifndef OVRIX_SESSION_MEDIA_H_
#define OVRIX_SESSION_MEDIA_H_

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <stop_token>
#include <string>
#include <variant>
#include <vector>

#include "capture/capture.h"
#include "core/queue.h"
#include "core/timer.h"
#include "encode/encoder.h"
#include "input/map.h"
#include "protocol/protocol.h"
#include "rtc/rtc.h"
#include "session/lan.h"
#include "session/session.h"
#include "session/transfers.h"

namespace ovrix::session {

class mediaSession final : public Media, public std::enable_shared_from_this<mediaSession> {
 public:
  static constexpr std::size_t kLossQueue = 8;
  static constexpr std::size_t kKeyQueue = 1;
  static constexpr std::size_t kQualityQueue = 4;
  static constexpr auto kCloseLimit = std::chrono::seconds(3);

  ~mediaSession() override;

  // Media.
  [[nodiscard]] const std::string& ViewerID() const override { return viewer_id_; }
  [[nodiscard]] const std::string& Technician() const override { return technician_; }
  [[nodiscard]] bool EverConnected() const override { return ever_connected_; }
  [[nodiscard]] bool Indicated() const override { return indicated_; }
  [[nodiscard]] const LANPolicy* LAN() const override { return lan_.get(); }
  void Halt() override { halt(); }
  void SetHold(bool hold) override { setHold(hold); }
  void Close(const std::string& reason) override { close(reason); }
  [[nodiscard]] core::Result<std::string> Answer(const std::string& offer) override {
    return answer(offer);
  }
  [[nodiscard]] core::Status AddRemoteCandidate(const rtc::CandidateInit& c) override {
    return pc_->AddRemoteCandidate(c);
  }
  [[nodiscard]] std::optional<rtc::CandidatePair> SelectedPair() override {
    return pc_->SelectedPair();
  }
  void RequestKeyframe() override { requestKeyframe(); }
  void SetLive(bool live) override { setLive(live); }
  void ReleaseInput() override { releaseInput(); }
  void MarkConnected() override { ever_connected_ = true; }
  void MarkIndicated() override { indicated_ = true; }
  void StartStream() override { startStream(); }
  void WatchOwn() override;
  void StartClipboard() override { xfer_->startClipboard(); }

  // The viewer's offer in, the answer to send out.
  [[nodiscard]] core::Result<std::string> answer(const std::string& offer);
  void requestKeyframe() { (void)keys_.TrySend(std::monostate{}); }
  void halt();
  void close(const std::string& reason);
  void sendBye(const std::string& reason);
  // Sends one control message on the "input" channel; false when there is
  // no open channel or sending failed.
  bool trySendControl(const protocol::Control& message);

  // One message from the viewer's "input" channel (control.cpp). Runs on the
  // channel's thread, one message at a time.
  void onControl(std::span<const std::uint8_t> message);
  // Runs op on the technician's input under the gate, only while input is
  // allowed; false when it was dropped.
  bool withInput(const std::function<void(session::Input*)>& op);
  void sendSAS();

  // The input gate: input is allowed while live and neither on hold for a
  // prompt nor paused for a file choice. Closing it for a prompt or a file
  // choice lets go of everything the technician holds.
  void setLive(bool live);
  void setHold(bool hold);
  void setPick(bool pick);
  void releaseInput();

  // Queues into the streaming loop, read without waiting.
  core::Queue<double>& loss() { return *loss_; }
  core::Queue<std::monostate>& keys() { return keys_; }
  core::Queue<protocol::Quality>& qualityCh() { return quality_ch_; }
  [[nodiscard]] std::stop_token token() const { return stop_.get_token(); }
  [[nodiscard]] rtc::PeerConnection& pc() { return *pc_; }
  // The transfer hub, made with the media session.
  [[nodiscard]] const std::shared_ptr<xfers>& xfer() const { return xfer_; }

  // LAN-only (lan.cpp beside the policy's own tests). The
  // selected pair: the route text and whether this connection's policy
  // allows it (always allowed without a policy).
  [[nodiscard]] PairCheck lanPairOK(const std::optional<rtc::CandidatePair>& pair) const;
  // Watches the selected pair for the life of the connection (unless
  // lanNoPairWatch).
  void watchLANPair();
  // ICE selected pair (a WebRTC thread): a pair outside the ranges halts
  // the connection at once and refuses it on the event loop.
  void onLANPair(const rtc::CandidatePair& pair);
  // The remote-address filter refused addr (a WebRTC thread): the first
  // time, logs it and starts the grace period, after which a connection
  // that never connected and has no allowed pair is refused.
  void lanRefused(const lanonly::Addr& addr);

  // For tests: whether technician input would reach the PC now.
  [[nodiscard]] bool InputOpenForTest();

  // Streaming (media_stream.cpp): the loop runs from startStream until the
  // media session's token is cancelled, one stream::Run after another.
  void startStream();
  void streamLoop();
  [[nodiscard]] core::Result<std::unique_ptr<capture::Capturer>> open(int index);
  [[nodiscard]] core::Result<std::unique_ptr<encode::Encoder>> newEncoder(int width, int height);
  [[nodiscard]] core::Status sink(std::span<const std::uint8_t> access_unit,
                                  std::chrono::nanoseconds duration);
  void onState(const protocol::State& state);
  [[nodiscard]] core::Result<std::vector<capture::Monitor>> listForStream();
  // The viewer's quality choice; anything but "auto", "sharper" and
  // "smoother" is ignored.
  void setQuality(const protocol::Quality& quality);
  void setShowPointer(bool show) { show_pointer_->store(show); }

  // Monitors and own windows (monitors.cpp).
  struct monitorListing {
    std::optional<std::vector<capture::Monitor>> monitors;  // none: never listed
    std::optional<core::Error> err;
  };
  struct streamGeometry {
    capture::Monitor monitor;
    input::Rect bounds;  // the virtual desktop: the union of every monitor
  };
  // The monitors, listed at most every monitorsFresh; tells the viewer when
  // a fresh listing differs from the last one.
  [[nodiscard]] monitorListing monitorList();
  // The streamed monitor and the desktop around it; none when the streamed
  // monitor is not among the monitors.
  [[nodiscard]] std::optional<streamGeometry> geometry();
  void sendMonitors();
  // Switches the stream to monitor index when there is such a monitor; the
  // viewer is told the choice that holds either way. Blocks on a listing.
  void pickMonitor(std::int64_t index);
  // A "monitor" request from the viewer: a pick of index, or (nullopt) just
  // the listing. Requests are served one at a time on a thread of their own;
  // while one is served only the newest of those that arrive is kept.
  void requestMonitor(std::optional<std::int64_t> pick);
  // The streaming loop moved to the primary monitor; list is fresh.
  void onFallback(const std::vector<capture::Monitor>& list);
  // Tells the viewer where the agent's own windows lie on the streamed
  // monitor, at once and then whenever that changes, until the token ends.
  void watchOwn();

 private:
  friend core::Result<std::shared_ptr<mediaSession>> newMedia(Session& s);
  friend class Session;
  mediaSession(Session& s, std::unique_ptr<rtc::PeerConnection> pc, std::string viewer_id,
               std::string technician, std::shared_ptr<const LANPolicy> lan);

  void onDataChannel(const std::shared_ptr<rtc::DataChannel>& channel);
  // Hands the input gate's state to the transfer hub, after input_mu_ is
  // released; seq orders the calls of racing threads.
  void gateTransfers(bool open, const std::string& reason, std::uint64_t seq);

  Session& s_;
  const Config cfg_;  // the session's, copied: threads of this session may outlive it
  const std::shared_ptr<UI> ui_;
  // The session's event queue: tasks posted to it run only while the loop
  // runs, so they may use s_; nothing else off the loop does.
  const std::shared_ptr<Session::Loop> loop_;
  const std::string viewer_id_;
  const std::string technician_;
  const std::unique_ptr<rtc::PeerConnection> pc_;
  // The session's policy at creation, kept: the filters share it.
  const std::shared_ptr<const LANPolicy> lan_;
  std::atomic<bool> lan_refused_once_{false};
  std::shared_ptr<xfers> xfer_;  // set by newMedia, then never changed
  std::stop_source stop_;
  // Shared with the RTCP reader thread, which may outlive the session.
  const std::shared_ptr<core::Queue<double>> loss_ =
      std::make_shared<core::Queue<double>>(kLossQueue);
  core::Queue<std::monostate> keys_{kKeyQueue};
  core::Queue<protocol::Quality> quality_ch_{kQualityQueue};
  std::atomic<int> local_candidates_{0};
  // Read by the capturer's pointer drawing, which may keep it past Close.
  const std::shared_ptr<std::atomic<bool>> show_pointer_ =
      std::make_shared<std::atomic<bool>>(false);

  // Event loop only.
  bool ever_connected_ = false;
  bool indicated_ = false;
  bool track_added_ = false;

  void notice(const std::string& text);

  std::mutex input_mu_;  // guards the gate; held while Input is called
  bool live_ = false;
  bool hold_ = false;
  bool pick_ = false;
  bool halted_ = false;
  input::Point last_pt_;  // the pixel the last pointer move reached
  bool have_pt_ = false;
  std::set<std::int64_t> dropped_;        // buttons whose press was held back
  std::set<std::uint16_t> dropped_keys_;  // keys whose press was held back
  bool keys_blocked_ = false;             // key presses are being held back
  std::uint64_t gate_seq_ = 0;            // changes of the gate, for the transfer hub

  std::mutex mu_;  // guards the fields below; never held across a call out
  std::shared_ptr<rtc::DataChannel> dc_;
  int monitor_ = 0;
  protocol::Quality quality_;
  std::optional<std::vector<capture::Monitor>> monitors_;
  core::Clock::time_point monitors_at_{};
  std::function<void()> run_cancel_;
  protocol::State state_;
  std::string state_text_;
  bool no_encoder_ = false;
  core::Timer lan_grace_;  // the grace period after a refused address
  // The newest monitor request not yet served (a pick, or nullopt for a
  // listing), and whether a thread is serving requests.
  std::optional<std::optional<std::int64_t>> monitor_next_;
  bool monitor_busy_ = false;
};

// The parts of own-window rectangles (virtual-desktop pixels) that lie on
// monitor, as fractions of the monitor's size.
[[nodiscard]] std::vector<protocol::Rect> ownOnMonitor(const std::vector<ScreenRect>& rects,
                                                       const capture::Monitor& monitor);

// Makes the media session for the session's held viewer, with its ICE
// servers and LAN-only policy. Called on the event loop.
[[nodiscard]] core::Result<std::shared_ptr<mediaSession>> newMedia(Session& s);

}  // namespace ovrix::session

#endif  // OVRIX_SESSION_MEDIA_H_
