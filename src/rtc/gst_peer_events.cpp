// GstPeer: webrtcbin's signals, the worker thread that delivers them to the
// session, and the bus thread.
#include <gst/webrtc/nice/nice.h>

#include <utility>

#include "core/log.h"
#include "rtc/gst_peer.h"

namespace ovrix::rtc::gst {
namespace {

// Turns what GStreamer reports into calls on the session. A signal handler copies what it needs
// and posts a task to the hub's queue; RunWorker runs the tasks one by one. The Read tasks ask
// webrtcbin for its state at the moment they run, and the Report tasks check it against the peer's
// own state under mu_, copy the session's handler and call it after unlocking. RTCP is parsed and
// pushed to its reader without the queue, leaving only its arrival time for CheckSilence and
// posting a task for a BYE. RunBus posts a failure when the pipeline reports an error.
constexpr std::chrono::milliseconds kWorkerTick{250};
// Also bounds how long a stop request waits before RunBus sees it, about 100 ms on an idle bus.
constexpr GstClockTime kBusPoll = 100 * GST_MSECOND;

// HandleRtcp stores this value and CheckSilence subtracts it from a later one, so both must read
// the same clock.
std::int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(core::Clock::now().time_since_epoch())
      .count();
}

// A value outside the listed ones ends as kFailed, which ReportState treats as final.
PeerState FromGst(GstWebRTCPeerConnectionState state) {
  switch (state) {
    case GST_WEBRTC_PEER_CONNECTION_STATE_NEW:
      return PeerState::kNew;
    case GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTING:
      return PeerState::kConnecting;
    case GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTED:
      return PeerState::kConnected;
    case GST_WEBRTC_PEER_CONNECTION_STATE_DISCONNECTED:
      return PeerState::kDisconnected;
    case GST_WEBRTC_PEER_CONNECTION_STATE_FAILED:
      return PeerState::kFailed;
    case GST_WEBRTC_PEER_CONNECTION_STATE_CLOSED:
      return PeerState::kClosed;
  }
  return PeerState::kFailed;
}

// Posts `work` to the worker of the hub behind a ConnectWeak user data.
template <typename Hub, typename Work>
void PostToWorker(gpointer data, Work work) {
  // A signal that fires after the hub is gone is dropped. The task holds a bare peer pointer, so
  // it may run only while the peer lives.
  if (auto hub = Target<Hub>(data)) {
    Post(*hub->tasks, [peer = hub->peer, work = std::move(work)] { work(*peer); });
  }
}

}  // namespace

void GstPeer::RunWorker(const std::shared_ptr<Hub>& hub, std::stop_token token) {
  while (!token.stop_requested()) {
    // With no task the wait times out after 250 ms, so silence is checked about four times a
    // second on an idle connection and after each task on a busy one.
    auto task = hub->tasks->Recv(token, core::DeadlineAfter(kWorkerTick));
    if (!task && !core::Is(task.error(), core::ErrTimeout)) return;  // closed or cancelled
    if (hub->stopping) continue;                                     // drain without running
    if (task) (*task)();
    // Read again because Close may have set it while the task ran.
    if (!hub->stopping) hub->peer->CheckSilence();
  }
}

void GstPeer::RunBus(std::stop_token token) {
  const GstPtr<GstBus> bus(gst_element_get_bus(pipeline_.get()));
  while (!token.stop_requested()) {
    const std::unique_ptr<GstMessage, void (*)(GstMessage*)> message(
        gst_bus_timed_pop(bus.get(), kBusPoll), &gst_message_unref);
    // Null means the poll timed out; going round again rechecks the stop token.
    if (!message) continue;
    switch (GST_MESSAGE_TYPE(message.get())) {
      case GST_MESSAGE_LATENCY:
        // Elements post this when their latency changes; the application has to have the pipeline
        // work out and distribute the new value.
        gst_bin_recalculate_latency(GST_BIN(pipeline_.get()));
        break;
      case GST_MESSAGE_ERROR: {
        GError* raw = nullptr;
        // The parse call hands over a GError that the caller must free, hence the ErrorPtr.
        gst_message_parse_error(message.get(), &raw, nullptr);
        const ErrorPtr error(raw);
        core::Logf("rtc: {}: {}", GST_MESSAGE_SRC_NAME(message.get()),
                   LogFragment(error ? error->message : "error"));
        // A transport error ends the connection; webrtcbin itself stays
        // "connected" for tens of seconds after the viewer is gone.
        Post(*hub_->tasks, [this] { ReportState(PeerState::kFailed); });
        break;
      }
      // Warnings are only logged; the connection state stays as it is.
      case GST_MESSAGE_WARNING: {
        GError* raw = nullptr;
        gst_message_parse_warning(message.get(), &raw, nullptr);
        const ErrorPtr error(raw);
        core::Logf("rtc: {}: warning: {}", GST_MESSAGE_SRC_NAME(message.get()),
                   LogFragment(error ? error->message : "warning"));
        break;
      }
      default:
        break;
    }
  }
}

// The text belongs to the signal's emission, so it is copied before the task is posted.
void GstPeer::HandleIceCandidate(GstElement*, guint mline, gchar* candidate, gpointer data) {
  PostToWorker<Hub>(data, [mline, text = std::string(candidate != nullptr ? candidate : "")](
                              GstPeer& peer) { peer.ReportCandidate(mline, text); });
}

void GstPeer::HandleGatheringNotify(GstElement*, GParamSpec*, gpointer data) {
  PostToWorker<Hub>(data, [](GstPeer& peer) { peer.ReadGatheringState(); });
}

// Several notifications may be queued before the first is handled; each then reads the latest
// state, and ReportState drops the repeats.
void GstPeer::HandleStateNotify(GstElement*, GParamSpec*, gpointer data) {
  PostToWorker<Hub>(data, [](GstPeer& peer) { peer.ReadConnectionState(); });
}

void GstPeer::HandleDataChannel(GstElement*, GObject* channel, gpointer data) {
  auto hub = Target<Hub>(data);
  if (!hub) return;
  // Connected here, before the channel can deliver its first message.
  auto attached = GstDataChannel::Attach(GST_WEBRTC_DATA_CHANNEL(channel), hub->tasks);
  // The task shares ownership of the channel, keeping it alive until DeliverChannel runs.
  Post(*hub->tasks, [peer = hub->peer, attached] {
    attached->ReadLabel();
    peer->DeliverChannel(attached);
  });
}

void GstPeer::HandleSelectedPair(GstWebRTCICETransport*, gpointer data) {
  PostToWorker<Hub>(data, [](GstPeer& peer) { peer.ReadSelectedPair(); });
}

void GstPeer::HandleRtcp(GObject*, GstBuffer* buffer, gpointer data) {
  auto hub = Target<Hub>(data);
  if (!hub || !hub->reader || buffer == nullptr) return;
  auto parsed = ParseRtcp(buffer, hub->ssrc);
  // The first store also arms CheckSilence, which does nothing while this is 0.
  hub->last_rtcp_ns = NowNs();
  hub->reader->Push(std::move(parsed.packets));
  // A BYE reports the viewer gone at once instead of after 5 s of silence. The state is not final:
  // only silence reaching 12 s turns it into kFailed from there.
  if (parsed.bye) {
    Post(*hub->tasks, [peer = hub->peer] { peer->ReportState(PeerState::kDisconnected); });
  }
}

void GstPeer::ReportCandidate(guint mline, const std::string& candidate) {
  CandidateInit init;
  init.candidate = candidate.starts_with("a=") ? candidate.substr(2) : candidate;
  init.sdp_mline_index = static_cast<std::uint16_t>(mline);
  std::function<void(std::optional<CandidateInit>)> handler;
  {
    std::lock_guard lock(mu_);
    // The end of gathering must be the last thing the session hears, so a candidate after it is
    // dropped.
    if (closed_ || no_local_address_ || gathering_reported_) return;
    // Without a known mid the candidate still carries its line index.
    if (mline < remote_lines_.size() && !remote_lines_[mline].mid.empty()) {
      init.sdp_mid = remote_lines_[mline].mid;
    }
    if (mline < local_lines_.size() && !local_lines_[mline].ice_ufrag.empty()) {
      init.username_fragment = local_lines_[mline].ice_ufrag;
    }
    handler = on_candidate_;
  }
  const auto address = CandidateAddress(init.candidate);
  if (!address) return;
  if (!settings_.multicast_dns && address->ends_with(".local")) return;
  // An address that yields no bytes cannot be judged by the filter and is dropped as well.
  if (settings_.local_filter) {
    const auto bytes = AddressBytes(*address);
    if (!bytes || !settings_.local_filter(*bytes)) return;
  }
  if (handler) handler(std::move(init));
}

void GstPeer::ReadGatheringState() {
  GstWebRTCICEGatheringState state = GST_WEBRTC_ICE_GATHERING_STATE_NEW;
  g_object_get(webrtc_.get(), "ice-gathering-state", &state, nullptr);
  if (state != GST_WEBRTC_ICE_GATHERING_STATE_COMPLETE) return;
  // The state is read now, not when it was notified: an earlier notification
  // (of "gathering") can read "complete" while candidates emitted before the
  // state turned are still queued behind it. webrtcbin emits every candidate
  // before its state reads "complete", so reporting from the back of the
  // queue keeps the end of gathering after them (a report from here would
  // drop them, and a LAN-only session would take itself for having none).
  Post(*hub_->tasks, [this] { ReportGatheringComplete(); });
}

void GstPeer::ReportGatheringComplete() {
  std::function<void(std::optional<CandidateInit>)> handler;
  {
    std::lock_guard lock(mu_);
    if (closed_ || gathering_reported_) return;
    // Set under the lock so that several queued reports of "complete" give the session a single
    // nullopt.
    gathering_reported_ = true;
    handler = on_candidate_;
  }
  if (handler) handler(std::nullopt);
}

void GstPeer::ReadConnectionState() {
  GstWebRTCPeerConnectionState state = GST_WEBRTC_PEER_CONNECTION_STATE_NEW;
  g_object_get(webrtc_.get(), "connection-state", &state, nullptr);
  ReportState(FromGst(state));
}

// Every state change passes through here, whether from webrtcbin, the bus, RTCP, silence or the
// DTLS pin. The handler runs after mu_ is released, so it can call SelectedPair, which takes the
// same lock.
void GstPeer::ReportState(PeerState state) {
  std::function<void(PeerState)> handler;
  {
    std::lock_guard lock(mu_);
    if (closed_ || state == state_) return;
    if (state_ == PeerState::kFailed || state_ == PeerState::kClosed) return;  // final
    // Covers a "connected" that is handled before the queued RefuseDtls has reported the failure.
    if (state == PeerState::kConnected && hub_->pin->Refused()) return;
    state_ = state;
    handler = on_state_;
  }
  if (handler) handler(state);
}

// For example, with the last RTCP at 0 s, a connected peer turns kDisconnected at 5 s. A packet at
// 6 s brings it back to kConnected; without one it turns kFailed at 12 s and stays there.
void GstPeer::CheckSilence() {
  const std::int64_t last = hub_->last_rtcp_ns;
  // A viewer that has sent no RTCP yet is not judged by its silence.
  if (last == 0) return;
  const auto silence = std::chrono::nanoseconds(NowNs() - last);
  PeerState current;
  bool silent = false;
  {
    std::lock_guard lock(mu_);
    current = state_;
    // The old value is taken before the update: it tells a return from silence apart from a
    // kDisconnected with recent RTCP, such as after a BYE, which must not be undone here.
    silent = silent_;
    if (silence >= kSilenceDisconnected) silent_ = true;
    if (silence < kSilenceDisconnected) silent_ = false;
  }
  if (silence >= kSilenceFailed) {
    ReportState(PeerState::kFailed);
  } else if (silence >= kSilenceDisconnected) {
    if (current == PeerState::kConnected) ReportState(PeerState::kDisconnected);
  } else if (silent && current == PeerState::kDisconnected) {
    ReportState(PeerState::kConnected);  // the viewer is back
  }
}

void GstPeer::DeliverChannel(const std::shared_ptr<GstDataChannel>& channel) {
  std::function<void(std::shared_ptr<DataChannel>)> handler;
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    handler = on_channel_;
    // Kept before the handler runs, so Close finds the channel even if the handler keeps no
    // reference.
    channels_.push_back(channel);
  }
  if (handler) handler(channel);
  // Comes after the handler, so whatever that sets on the channel is in place.
  channel->Settle();
}

void GstPeer::ReadSelectedPair() {
  // The stream used below exists only on libnice's transport type.
  if (!ice_transport_ || !GST_IS_WEBRTC_NICE_TRANSPORT(ice_transport_.get())) return;
  const auto ice = GetObject<GstWebRTCICE>(webrtc_.get(), "ice-agent");
  auto* stream = GST_WEBRTC_ICE_STREAM(GST_WEBRTC_NICE_TRANSPORT(ice_transport_.get())->stream);
  if (!ice || stream == nullptr) return;
  GstWebRTCICECandidateStats* local = nullptr;
  GstWebRTCICECandidateStats* remote = nullptr;
  if (gst_webrtc_ice_get_selected_pair(ice.get(), stream, &local, &remote) == FALSE) return;
  // Takes over the stats and frees them, so it must run once for each; null gives an empty
  // Candidate.
  const auto to_candidate = [](GstWebRTCICECandidateStats* stats) {
    Candidate out;
    if (stats == nullptr) return out;
    out.type = stats->type != nullptr ? stats->type : "";
    out.address = stats->ipaddr != nullptr ? stats->ipaddr : "";
    out.port = static_cast<std::uint16_t>(stats->port);
    gst_webrtc_ice_candidate_stats_free(stats);
    return out;
  };
  const CandidatePair pair{to_candidate(local), to_candidate(remote)};
  std::function<void(const CandidatePair&)> handler;
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    // Stored before the handler is called, so SelectedPair already returns this pair from inside
    // it.
    pair_ = pair;
    handler = on_pair_;
  }
  if (handler) handler(pair);
}

}  // namespace ovrix::rtc::gst
