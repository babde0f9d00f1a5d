// A peer connection on one GStreamer pipeline holding a webrtcbin, answering
// the viewer's offer with our H.264 video and taking the viewer's data
// channels.
//
// Threads:
//  - The verbs (SetRemoteOffer, AddVideoTrack, CreateAnswer, SetLocalAnswer,
//    AddRemoteCandidate, SelectedPair, Close) come from the session, one at a
//    time; those that talk to webrtcbin wait for its reply at most kOpLimit.
//  - webrtcbin's signals fire on its own threads. Their handlers read nothing
//    from webrtcbin (that deadlocks) and only post to the worker thread.
//  - The worker thread owns every call into the session's handlers: local
//    candidates, gathering complete, states, data channels, the selected
//    pair, in the order they happened, with no lock of ours held. It also
//    turns the viewer's silence (no RTCP) into "disconnected" and "failed".
//  - The bus thread services the pipeline's bus: latency, errors, warnings.
//  - The viewer's RTCP is parsed on GStreamer's streaming thread straight
//    into the RtcpReader.
//  - DTLS (gst_peer_dtls.cpp): webrtcbin's "deep-element-added" and the DTLS
//    decoders' "peer-pem" run on GStreamer's threads; they touch only the
//    hub's certificate (set before) and pin (its own lock), and post.
// Ownership: the connection owns the pipeline and both threads; Close (or the
// destructor) disconnects the signals, stops the pipeline and joins the
// threads. Signals hold only weak references to what they touch.
#ifndef OVRIX_RTC_GST_PEER_H_
#define OVRIX_RTC_GST_PEER_H_

#include <gst/gst.h>
#include <gst/webrtc/webrtc.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "rtc/dtls_pin.h"
#include "rtc/gst_data_channel.h"
#include "rtc/gst_glib.h"
#include "rtc/gst_rtcp.h"
#include "rtc/gst_sdp.h"
#include "rtc/gst_tasks.h"
#include "rtc/gst_video.h"
#include "rtc/rtc.h"

namespace ovrix::rtc::gst {

class GstPeer final : public PeerConnection {
 public:
  // How long a webrtcbin operation may take before the verb fails.
  static constexpr std::chrono::milliseconds kOpLimit{3000};
  // How long Close waits for the pipeline to stop.
  static constexpr std::chrono::milliseconds kStopLimit{2500};
  // How long Close waits for the viewer to learn that the data channels close.
  static constexpr std::chrono::milliseconds kChannelCloseLimit{250};
  // Once RTCP has flowed, this much silence reports "disconnected", and
  // kSilenceFailed reports "failed".
  static constexpr std::chrono::seconds kSilenceDisconnected{5};
  static constexpr std::chrono::seconds kSilenceFailed{12};

  [[nodiscard]] static core::Result<std::unique_ptr<GstPeer>> New(const Settings& settings);

  struct Private {};  // New is the way to make one
  GstPeer(Private, Settings settings);
  ~GstPeer() override;

  // PeerConnection interface.
  void OnLocalCandidate(std::function<void(std::optional<CandidateInit>)> handler) override;
  void OnStateChange(std::function<void(PeerState)> handler) override;
  void OnDataChannel(std::function<void(std::shared_ptr<DataChannel>)> handler) override;
  void OnSelectedPairChange(std::function<void(const CandidatePair&)> handler) override;
  [[nodiscard]] std::shared_ptr<VideoTrack> Video() override { return video_; }
  [[nodiscard]] core::Status SetRemoteOffer(const std::string& sdp) override;
  [[nodiscard]] core::Result<std::shared_ptr<RtcpReader>> AddVideoTrack() override;
  [[nodiscard]] core::Result<std::string> CreateAnswer() override;
  [[nodiscard]] core::Status SetLocalAnswer(const std::string& sdp) override;
  [[nodiscard]] core::Status AddRemoteCandidate(const CandidateInit& candidate) override;
  [[nodiscard]] std::optional<CandidatePair> SelectedPair() override;
  [[nodiscard]] core::Status Close() override;

 private:
  // What webrtcbin's signals reach: the worker's queue and the RTCP tap.
  // Shared with the signals through weak references.
  struct Hub {
    GstPeer* peer = nullptr;  // valid while the worker runs tasks
    std::shared_ptr<TaskQueue> tasks = std::make_shared<TaskQueue>(kTaskCapacity);
    std::shared_ptr<GstRtcpReader> reader;  // set before the RTCP signals connect
    std::atomic<std::uint32_t> ssrc{0};
    std::atomic<std::int64_t> last_rtcp_ns{0};       // steady clock; 0 until RTCP flows
    std::atomic<bool> stopping{false};               // set by Close: run no more tasks
    std::shared_ptr<const Certificate> certificate;  // set before any signal connects
    const std::shared_ptr<DtlsPin> pin = std::make_shared<DtlsPin>();
  };

  // A signal connected by us, disconnected on Close.
  struct Connection {
    GPtr<GObject> instance;
    gulong id = 0;
  };

  core::Status Build();
  void Connect(gpointer instance, const char* signal, GCallback callback);
  core::Status RestrictLocalAddresses();
  core::Status BuildVideoBranch(int payload_type, bool offered, std::optional<int> playout_delay);
  void TapRtcp();
  void WatchSelectedPair();
  static void RunWorker(const std::shared_ptr<Hub>& hub, std::stop_token token);
  void RunBus(std::stop_token token);

  // Signal handlers (GStreamer threads; user data is a std::weak_ptr<Hub>).
  static void HandleIceCandidate(GstElement*, guint mline, gchar* candidate, gpointer data);
  static void HandleGatheringNotify(GstElement*, GParamSpec*, gpointer data);
  static void HandleStateNotify(GstElement*, GParamSpec*, gpointer data);
  static void HandleDataChannel(GstElement*, GObject* channel, gpointer data);
  void closeChannels(const std::vector<std::shared_ptr<GstDataChannel>>& channels);
  static void HandleSelectedPair(GstWebRTCICETransport*, gpointer data);
  static void HandleRtcp(GObject* session, GstBuffer* buffer, gpointer data);
  static void HandleNewRemoteCandidate(GObject* agent, gpointer candidate, gpointer data);
  // DTLS (gst_peer_dtls.cpp): every DTLS element webrtcbin makes gets our
  // certificate and the pin's checks.
  static void HandleElementAdded(GstBin*, GstBin*, GstElement* element, gpointer data);
  static void PrepareDtls(const std::shared_ptr<Hub>& hub, GstElement* element);
  static void HandlePeerPem(GObject* decoder, GParamSpec*, gpointer data);
  void RefuseDtls();

  // The offer without the candidate lines the remote filter refuses (and
  // without multicast-DNS names when those are off): webrtcbin hands an
  // offer's candidates straight to libnice.
  [[nodiscard]] std::string FilterOfferCandidates(const std::string& sdp) const;

  // Worker thread.
  void ReportCandidate(guint mline, const std::string& candidate);
  void ReadGatheringState();
  void ReportGatheringComplete();
  void ReadConnectionState();
  void ReportState(PeerState state);
  void DeliverChannel(const std::shared_ptr<GstDataChannel>& channel);
  void ReadSelectedPair();
  void ReportRemoteAddress(const std::string& address);
  void CheckSilence();

  const Settings settings_;
  const std::shared_ptr<Hub> hub_ = std::make_shared<Hub>();
  const std::shared_ptr<GstVideoTrack> video_ = std::make_shared<GstVideoTrack>();

  GstPtr<GstElement> pipeline_;
  GstPtr<GstElement> webrtc_;
  GPtr<GstWebRTCRTPTransceiver> transceiver_;  // the video's, once added
  GPtr<GstWebRTCICETransport> ice_transport_;  // for the selected pair
  std::vector<Connection> connections_;        // session thread until Close
  std::vector<GObject*> tapped_sessions_;      // identity only, not owned
  int payload_type_ = 0;                       // the video's, once added

  // mu_ guards everything below.
  mutable std::mutex mu_;
  std::function<void(std::optional<CandidateInit>)> on_candidate_;
  std::function<void(PeerState)> on_state_;
  std::function<void(std::shared_ptr<DataChannel>)> on_channel_;
  std::function<void(const CandidatePair&)> on_pair_;
  std::vector<MediaLine> remote_lines_;
  std::vector<MediaLine> local_lines_;
  std::optional<core::Result<H264Offer>> h264_;  // set by each offer
  std::optional<int> playout_delay_;             // its id, when the offer has it
  bool no_local_address_ = false;
  bool gathering_reported_ = false;
  PeerState state_ = PeerState::kNew;
  bool silent_ = false;  // the current disconnected/failed came from silence
  std::optional<CandidatePair> pair_;
  // The channels handed to the session, kept open until Close, which closes
  // them first: tearing down the pipeline alone tells the viewer nothing.
  std::vector<std::shared_ptr<GstDataChannel>> channels_;
  bool closed_ = false;

  std::jthread bus_thread_;
  std::jthread worker_;  // last: stops first
};

}  // namespace ovrix::rtc::gst

#endif  // OVRIX_RTC_GST_PEER_H_
