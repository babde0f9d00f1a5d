// One WebRTC connection to one viewer: its video track and RTCP reader, the
// viewer's data channels, the queues into the streaming loop, and the input
// gate. Made on the event loop by newMedia when the first offer of an
// accepted viewer arrives; answered once per offer; ended by halt and close.
//
// Threads: newMedia, answer, close and sendBye run on the event loop; halt
// also on WebRTC threads; the stack's callbacks run on its threads and touch
// only atomics and fields under mu_ or input_mu_, posting everything else.
#ifndef OVRIX_SESSION_MEDIA_H_
#define OVRIX_SESSION_MEDIA_H_

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <variant>

#include "core/queue.h"
#include "protocol/protocol.h"
#include "rtc/rtc.h"
#include "session/lan.h"
#include "session/session.h"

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
  [[nodiscard]] bool LANOnly() const override { return lan_.has_value(); }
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

  // The viewer's offer in, the answer to send out.
  [[nodiscard]] core::Result<std::string> answer(const std::string& offer);
  void requestKeyframe() { (void)keys_.TrySend(std::monostate{}); }
  void halt();
  void close(const std::string& reason);
  void sendBye(const std::string& reason);
  // Sends one control message on the "input" channel; false when there is
  // no open channel or sending failed.
  bool trySendControl(const protocol::Control& message);

  // The input gate.
  void setLive(bool live);
  void setHold(bool hold);
  void releaseInput();

  // Queues into the streaming loop, read without waiting.
  core::Queue<double>& loss() { return *loss_; }
  core::Queue<std::monostate>& keys() { return keys_; }
  core::Queue<protocol::Quality>& qualityCh() { return quality_ch_; }
  [[nodiscard]] std::stop_token token() const { return stop_.get_token(); }
  [[nodiscard]] rtc::PeerConnection& pc() { return *pc_; }

  // For tests: whether technician input would reach the PC now.
  [[nodiscard]] bool InputOpenForTest();

 private:
  friend core::Result<std::shared_ptr<mediaSession>> newMedia(Session& s);
  friend class Session;
  mediaSession(Session& s, std::unique_ptr<rtc::PeerConnection> pc, std::string viewer_id,
               std::string technician, std::optional<LANPolicy> lan);

  void onDataChannel(const std::shared_ptr<rtc::DataChannel>& channel);

  Session& s_;
  const std::string viewer_id_;
  const std::string technician_;
  const std::unique_ptr<rtc::PeerConnection> pc_;
  const std::optional<LANPolicy> lan_;
  std::stop_source stop_;
  // Shared with the RTCP reader thread, which may outlive the session.
  const std::shared_ptr<core::Queue<double>> loss_ =
      std::make_shared<core::Queue<double>>(kLossQueue);
  core::Queue<std::monostate> keys_{kKeyQueue};
  core::Queue<protocol::Quality> quality_ch_{kQualityQueue};
  std::atomic<int> local_candidates_{0};

  // Event loop only.
  bool ever_connected_ = false;
  bool indicated_ = false;
  bool track_added_ = false;

  std::mutex input_mu_;  // guards the gate; held while Input is called
  bool live_ = false;
  bool hold_ = false;
  bool halted_ = false;

  std::mutex mu_;  // guards the fields below; never held across a call out
  std::shared_ptr<rtc::DataChannel> dc_;
  protocol::State state_;
  std::string state_text_;
};

// Makes the media session for the session's held viewer, with its ICE
// servers and LAN-only policy. Called on the event loop.
[[nodiscard]] core::Result<std::shared_ptr<mediaSession>> newMedia(Session& s);

}  // namespace ovrix::session

#endif  // OVRIX_SESSION_MEDIA_H_
