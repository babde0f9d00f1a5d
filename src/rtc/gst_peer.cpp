#include "rtc/gst_peer.h"

#include <gst/app/gstappsrc.h>
#include <gst/sdp/sdp.h>

#include <thread>
#include <utility>

#include "core/cancel.h"
#include "core/log.h"
#include "core/signal.h"
#include "core/thread.h"
#include "rtc/gst_ice_servers.h"
#include "rtc/gst_playout_delay.h"

namespace ovrix::rtc::gst {
namespace {

// Our H.264 as webrtcbin must offer or answer it. Only the fields we insist
// on: webrtcbin answers with the intersection of these and the offer, so the
// offer's profile-level-id and feedback lines carry over unchanged.
// The ssrc is ours too: with it the answer names our stream (a=ssrc, msid)
// before the first access unit has negotiated the pad's caps.
CapsPtr CodecCaps(int payload_type, std::uint32_t ssrc) {
  // Caps fields intersect only when their types agree as well. The packetization mode is a string
  // because webrtcbin turns format parameters from SDP into strings, while payload type and clock
  // rate are integers.
  return CapsPtr(gst_caps_new_simple(
      "application/x-rtp", "media", G_TYPE_STRING, "video", "encoding-name", G_TYPE_STRING, "H264",
      "clock-rate", G_TYPE_INT, 90000, "payload", G_TYPE_INT, payload_type, "packetization-mode",
      G_TYPE_STRING, "1", "ssrc", G_TYPE_UINT, ssrc, nullptr));
}

// When no offer is known yet: the codec as registered.
CapsPtr RegisteredCodecCaps(std::uint32_t ssrc) {
  // The payload type 102 has to match the default in AddVideoTrack, which the payloader is given.
  CapsPtr caps(gst_caps_from_string(
      "application/x-rtp,media=video,encoding-name=H264,clock-rate=90000,payload=102,"
      "packetization-mode=(string)1,profile-level-id=(string)42e028,"
      "level-asymmetry-allowed=(string)1,rtcp-fb-goog-remb=(boolean)true,"
      "rtcp-fb-ccm-fir=(boolean)true,rtcp-fb-nack=(boolean)true,"
      "rtcp-fb-nack-pli=(boolean)true"));
  gst_caps_set_simple(caps.get(), "ssrc", G_TYPE_UINT, ssrc, nullptr);
  return caps;
}

core::Result<DescriptionPtr> ParseDescription(const std::string& sdp, GstWebRTCSDPType type,
                                              std::string_view what) {
  GstSDPMessage* raw = nullptr;
  if (gst_sdp_message_new_from_text(sdp.c_str(), &raw) != GST_SDP_OK || raw == nullptr) {
    return core::Fail(core::Errorf("{}: the description does not parse", what));
  }
  SdpMessagePtr message(raw);
  // A text without any media section still parses, so this needs its own check.
  if (gst_sdp_message_medias_len(message.get()) == 0) {
    return core::Fail(core::Errorf("{}: the description has no media", what));
  }
  // The new description takes over the message, hence the release.
  return DescriptionPtr(gst_webrtc_session_description_new(type, message.release()));
}

// Returns a floating reference, or null when the plugin is not installed. The caller sinks it or
// hands it to a bin.
GstElement* Make(const char* factory) {
  return gst_element_factory_make(factory, nullptr);
}

}  // namespace

core::Result<std::unique_ptr<GstPeer>> GstPeer::New(const Settings& settings) {
  Settings own = settings;
  if (!own.certificate) {
    auto certificate = Certificate::Generate();
    if (!certificate) {
      return core::Fail(core::Errorf("rtc: new peer connection: {}", certificate.error()));
    }
    own.certificate = std::move(*certificate);
  }
  auto peer = std::make_unique<GstPeer>(Private{}, std::move(own));
  // A failed Build may already have started the worker and the bus thread, so Close runs before
  // the error is returned. The destructor's own Close then finds closed_ set and does nothing.
  if (auto built = peer->Build(); !built) {
    (void)peer->Close();
    return core::Fail(core::Errorf("rtc: new peer connection: {}", built.error()));
  }
  return peer;
}

GstPeer::GstPeer(Private, Settings settings) : settings_(std::move(settings)) {
  // Both fields are filled in before Build connects a signal or starts a thread that uses the hub.
  hub_->peer = this;
  hub_->certificate = settings_.certificate;
}

GstPeer::~GstPeer() {
  (void)Close();
}

void GstPeer::Connect(gpointer instance, const char* signal, GCallback callback) {
  const gulong id = ConnectWeak(instance, signal, callback, std::weak_ptr<Hub>(hub_));
  // The extra reference keeps the instance alive until Close disconnects the handler, even if
  // webrtcbin has dropped the element by then.
  connections_.push_back({GPtr<GObject>(G_OBJECT(g_object_ref(instance))), id});
}

core::Status GstPeer::Build() {
  pipeline_.reset(GST_ELEMENT(gst_object_ref_sink(gst_pipeline_new(nullptr))));
  GstElement* webrtc = Make("webrtcbin");
  if (webrtc == nullptr) return core::Fail(core::Errorf("no webrtcbin element"));
  // Sinking turns the floating reference into one that webrtc_ owns; the bin then adds its own, so
  // either may let go first.
  webrtc_.reset(GST_ELEMENT(gst_object_ref_sink(webrtc)));
  gst_bin_add(GST_BIN(pipeline_.get()), webrtc_.get());
  g_object_set(webrtc_.get(), "bundle-policy", GST_WEBRTC_BUNDLE_POLICY_MAX_BUNDLE, nullptr);
  // Before webrtcbin makes its first transport.
  Connect(webrtc_.get(), "deep-element-added", G_CALLBACK(&HandleElementAdded));

  const GstIceServers servers = GstIceServerURIs(settings_.ice_servers);
  if (!servers.stun.empty())
    g_object_set(webrtc_.get(), "stun-server", servers.stun.c_str(), nullptr);
  for (const auto& turn : servers.turn) {
    gboolean added = FALSE;
    g_signal_emit_by_name(webrtc_.get(), "add-turn-server", turn.c_str(), &added);
    // The address contains the login, so the log line leaves it out.
    if (added == FALSE) core::Logf("rtc: turn server refused");
  }
  for (const auto& unused : servers.unused) {
    core::Logf("rtc: ice server not used: {}", LogFragment(unused));
  }
  if (auto restricted = RestrictLocalAddresses(); !restricted) return restricted;

  // Connected before the pipeline starts, so that no early candidate or state change is missed.
  Connect(webrtc_.get(), "on-ice-candidate", G_CALLBACK(&HandleIceCandidate));
  Connect(webrtc_.get(), "notify::ice-gathering-state", G_CALLBACK(&HandleGatheringNotify));
  Connect(webrtc_.get(), "notify::connection-state", G_CALLBACK(&HandleStateNotify));
  Connect(webrtc_.get(), "on-data-channel", G_CALLBACK(&HandleDataChannel));

  // The worker holds hub_ by value because Close may have to detach it and leave it running. The
  // bus thread uses the peer itself, so Close has to join it.
  worker_ = core::Joined([hub = hub_](std::stop_token token) { RunWorker(hub, std::move(token)); });
  bus_thread_ = core::Joined([this](std::stop_token token) { RunBus(std::move(token)); });
  // Only an outright failure counts; a change that is still under way is reported as asynchronous
  // and is accepted.
  if (gst_element_set_state(pipeline_.get(), GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
    return core::Fail(core::Errorf("the pipeline does not start"));
  }
  return {};
}

void GstPeer::OnLocalCandidate(std::function<void(std::optional<CandidateInit>)> handler) {
  // The setters share this lock with Close, which clears all four handlers.
  std::lock_guard lock(mu_);
  on_candidate_ = std::move(handler);
}
void GstPeer::OnStateChange(std::function<void(PeerState)> handler) {
  std::lock_guard lock(mu_);
  on_state_ = std::move(handler);
}
void GstPeer::OnDataChannel(std::function<void(std::shared_ptr<DataChannel>)> handler) {
  std::lock_guard lock(mu_);
  on_channel_ = std::move(handler);
}
void GstPeer::OnSelectedPairChange(std::function<void(const CandidatePair&)> handler) {
  std::lock_guard lock(mu_);
  on_pair_ = std::move(handler);
}

core::Status GstPeer::SetRemoteOffer(const std::string& sdp) {
  constexpr std::string_view kWhat = "rtc: set remote offer";
  if (hub_->stopping) return core::Fail(core::Errorf("{}: closed", kWhat));
  const bool refused_before = hub_->pin->Refused();
  if (!hub_->pin->SetOffer(sdp)) {
    // A new offer naming another certificate than the one the viewer
    // showed in the handshake.
    if (!refused_before) Post(*hub_->tasks, [this] { RefuseDtls(); });
    return core::Fail(core::Errorf("{}: {}", kWhat, ErrDtlsMismatch));
  }
  const std::string filtered = FilterOfferCandidates(sdp);
  auto description = ParseDescription(filtered, GST_WEBRTC_SDP_TYPE_OFFER, kWhat);
  if (!description) return core::Fail(description.error());
  {
    std::lock_guard lock(mu_);
    remote_lines_ = ParseMediaLines(sdp);
    h264_ = FindH264(sdp);
    playout_delay_ = *h264_ ? FindExtmap(sdp, (*h264_)->mline, kPlayoutDelayUri) : std::nullopt;
  }
  Promise promise;
  g_signal_emit_by_name(webrtc_.get(), "set-remote-description", description->get(), promise.get());
  if (auto done = promise.Wait(kOpLimit, kWhat); !done) return core::Fail(done.error());
  return {};
}

core::Result<std::shared_ptr<RtcpReader>> GstPeer::AddVideoTrack() {
  constexpr std::string_view kWhat = "rtc: add video track";
  if (hub_->stopping) return core::Fail(core::Errorf("{}: closed", kWhat));
  if (hub_->reader) return std::shared_ptr<RtcpReader>(hub_->reader);
  std::optional<core::Result<H264Offer>> h264;
  std::optional<int> playout_delay;
  {
    std::lock_guard lock(mu_);
    h264 = h264_;
    playout_delay = playout_delay_;
  }
  int payload_type = 102;
  bool offered = false;
  if (h264) {
    if (!*h264) return core::Fail(core::Errorf("{}: {}", kWhat, h264->error()));
    payload_type = (*h264)->payload_type;
    offered = true;
  }
  if (auto built = BuildVideoBranch(payload_type, offered, playout_delay); !built) {
    return core::Fail(core::Errorf("{}: {}", kWhat, built.error()));
  }
  return std::shared_ptr<RtcpReader>(hub_->reader);
}

core::Status GstPeer::BuildVideoBranch(int payload_type, bool offered,
                                       std::optional<int> playout_delay) {
  GstElement* appsrc = Make("appsrc");
  GstElement* pay = Make("rtph264pay");
  if (appsrc == nullptr || pay == nullptr)
    return core::Fail(core::Errorf("no appsrc or rtph264pay"));
  const CapsPtr h264(gst_caps_from_string(
      "video/x-h264,stream-format=byte-stream,alignment=au,profile=constrained-baseline,level=4"));
  g_object_set(appsrc, "format", GST_FORMAT_TIME, "is-live", TRUE, "do-timestamp", FALSE, "caps",
               h264.get(), nullptr);
  const std::uint32_t ssrc = g_random_int();
  g_object_set(pay, "pt", static_cast<guint>(payload_type), "ssrc", ssrc, "config-interval", 0,
               "mtu", 1200u, nullptr);
  gst_bin_add_many(GST_BIN(pipeline_.get()), appsrc, pay, nullptr);
  if (gst_element_link(appsrc, pay) == FALSE)
    return core::Fail(core::Errorf("appsrc does not link"));

  // webrtcbin makes the transceivers of a remote offer only when it answers,
  // and then takes an unassociated one of the same kind: this pad's.
  GstPadTemplate* templ =
      gst_element_class_get_pad_template(GST_ELEMENT_GET_CLASS(webrtc_.get()), "sink_%u");
  const CapsPtr caps = offered ? CodecCaps(payload_type, ssrc) : RegisteredCodecCaps(ssrc);
  // No playout delay, in the answer only when the viewer offered it: the
  // payloader writes it into every packet and the caps name it to
  // webrtcbin, which answers it under the viewer's id.
  if (playout_delay) {
    const std::string field = "extmap-" + std::to_string(*playout_delay);
    gst_caps_set_simple(caps.get(), field.c_str(), G_TYPE_STRING, kPlayoutDelayUri.data(), nullptr);
    GstPtr<GstRTPHeaderExtension> ext(NewPlayoutDelay(*playout_delay));
    g_signal_emit_by_name(pay, "add-extension", ext.get());
  }
  GstPtr<GstPad> sink(gst_element_request_pad(webrtc_.get(), templ, nullptr, caps.get()));
  if (!sink) return core::Fail(core::Errorf("webrtcbin gives no sink pad"));
  transceiver_ = GetObject<GstWebRTCRTPTransceiver>(sink.get(), "transceiver");
  if (!transceiver_) return core::Fail(core::Errorf("the sink pad has no transceiver"));
  g_object_set(transceiver_.get(), "direction", GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_SENDONLY,
               "do-nack", TRUE, "codec-preferences", caps.get(), nullptr);
  GstPtr<GstPad> source(gst_element_get_static_pad(pay, "src"));
  if (gst_pad_link(source.get(), sink.get()) != GST_PAD_LINK_OK) {
    return core::Fail(core::Errorf("rtph264pay does not link to webrtcbin"));
  }
  hub_->ssrc = ssrc;
  payload_type_ = payload_type;
  hub_->reader = std::make_shared<GstRtcpReader>();
  gst_element_sync_state_with_parent(pay);
  gst_element_sync_state_with_parent(appsrc);
  video_->Attach(appsrc);
  TapRtcp();
  return {};
}

core::Result<std::string> GstPeer::CreateAnswer() {
  constexpr std::string_view kWhat = "rtc: create answer";
  if (hub_->stopping) return core::Fail(core::Errorf("{}: closed", kWhat));
  std::optional<core::Result<H264Offer>> h264;
  {
    std::lock_guard lock(mu_);
    h264 = h264_;
  }
  // As in AddVideoTrack, the outer optional says whether there was an offer and the inner result
  // whether its H.264 is usable. Here both have to hold.
  if (!h264) return core::Fail(core::Errorf("{}: no remote offer", kWhat));
  if (!*h264) return core::Fail(core::Errorf("{}: {}", kWhat, h264->error()));

  // A branch built for type 102 cannot serve a later offer that lists H.264 as 108: its packets
  // would still go out as 102.
  if (hub_->reader && (*h264)->payload_type != payload_type_) {
    // The payloader and the pad's caps keep the first offer's type.
    return core::Fail(core::Errorf("{}: the viewer moved H.264 from payload type {} to {}", kWhat,
                                   payload_type_, (*h264)->payload_type));
  }
  Promise promise;
  g_signal_emit_by_name(webrtc_.get(), "create-answer", nullptr, promise.get());
  auto reply = promise.Wait(kOpLimit, kWhat);
  if (!reply) return core::Fail(reply.error());
  GstWebRTCSessionDescription* raw = nullptr;
  // A reply without a structure counts as success in Wait, so null is checked before the field is
  // read. The field comes out as a copy that this function frees.
  if (*reply == nullptr || gst_structure_get(*reply, "answer", GST_TYPE_WEBRTC_SESSION_DESCRIPTION,
                                             &raw, nullptr) == FALSE) {
    return core::Fail(core::Errorf("{}: webrtcbin made no answer", kWhat));
  }
  const DescriptionPtr answer(raw);
  const GCharPtr text(gst_sdp_message_as_text(answer->sdp));
  // webrtcbin hashes all of the DTLS elements' "pem" for the fingerprint,
  // our key with the certificate; the viewer checks the certificate alone.
  std::string sdp = ReplaceFingerprints(text.get(), settings_.certificate->Fingerprint());
  // The H.264 line is checked only when a track exists; without one there is no stream of ours for
  // it to describe.
  if (hub_->reader) {
    if (auto checked = CheckAnswer(sdp, (*h264)->mline, (*h264)->payload_type); !checked) {
      return core::Fail(core::Errorf("{}: {}", kWhat, checked.error()));
    }
  }
  return sdp;
}

core::Status GstPeer::SetLocalAnswer(const std::string& sdp) {
  constexpr std::string_view kWhat = "rtc: set local answer";
  if (hub_->stopping) return core::Fail(core::Errorf("{}: closed", kWhat));
  auto description = ParseDescription(sdp, GST_WEBRTC_SDP_TYPE_ANSWER, kWhat);
  if (!description) return core::Fail(description.error());
  bool no_local_address = false;
  {
    std::lock_guard lock(mu_);
    local_lines_ = ParseMediaLines(sdp);  // before any candidate can name them
    no_local_address = no_local_address_;
  }
  Promise promise;
  g_signal_emit_by_name(webrtc_.get(), "set-local-description", description->get(), promise.get());
  if (auto done = promise.Wait(kOpLimit, kWhat); !done) return core::Fail(done.error());
  TapRtcp();
  WatchSelectedPair();
  if (no_local_address) {
    // libnice would wait forever for an address it may not use.
    Post(*hub_->tasks, [this] { ReportGatheringComplete(); });
  }
  return {};
}

void GstPeer::closeChannels(const std::vector<std::shared_ptr<GstDataChannel>>& channels) {
  // The viewer hears of a closing channel through its SCTP stream reset;
  // give that a moment to go out before DTLS and ICE are torn down.
  for (const auto& channel : channels)
    channel->Close();
  // One deadline covers all the channels, and all of them were asked to close before it starts, so
  // three slow ones cost about one kChannelCloseLimit and not three.
  const core::Deadline until = core::DeadlineAfter(kChannelCloseLimit);
  for (const auto& channel : channels) {
    // A channel reached after the deadline is looked at once and then passed over.
    while (!channel->IsClosed() && core::Clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

core::Status GstPeer::Close() {
  std::vector<std::shared_ptr<GstDataChannel>> channels;
  {
    std::lock_guard lock(mu_);
    // A second call returns success at once, even if the first is still at work.
    if (closed_) return {};
    closed_ = true;
    on_candidate_ = nullptr;
    on_state_ = nullptr;
    on_channel_ = nullptr;
    on_pair_ = nullptr;
    // Taking the list out lets the channels be closed and waited for without holding mu_, so other
    // threads are not blocked meanwhile.
    channels.swap(channels_);
  }
  closeChannels(channels);
  // Set only after the channels have had their time to close; from here on the offer, track and
  // answer calls fail as closed.
  hub_->stopping = true;
  if (hub_->reader) hub_->reader->Close();
  video_->Detach();
  // Handlers are disconnected before the pipeline stops, so the state changes that stopping causes
  // are not reported as news.
  for (auto& connection : connections_) {
    g_signal_handler_disconnect(connection.instance.get(), connection.id);
  }
  connections_.clear();

  core::Status status;
  if (pipeline_) {
    // Stopping joins GStreamer's threads; it runs on its own thread so that
    // a stuck element costs the caller kStopLimit, not forever.
    // The thread holds its own reference; if it outlasts the wait, it ends
    // whenever GStreamer lets it.
    auto stopped = std::make_shared<core::Signal>();
    auto pipeline =
        std::make_shared<GstPtr<GstElement>>(GST_ELEMENT(gst_object_ref(pipeline_.get())));
    core::Go([pipeline, stopped] {
      gst_element_set_state(pipeline->get(), GST_STATE_NULL);
      // The reference is dropped before the signal is set, so a caller that sees the signal knows
      // this thread has finished with the pipeline.
      pipeline->reset();
      stopped->Set();
    });
    if (!stopped->WaitFor(kStopLimit)) {
      // A slow stop does not cut the shutdown short: the error is kept, the threads are still
      // ended, and it is returned last.
      status = core::Fail(core::Errorf("rtc: close: the pipeline is slow to stop"));
    }
  }
  hub_->tasks->Close();
  if (worker_.joinable()) {
    worker_.request_stop();
    // A thread cannot join itself, so this case has to be told apart. Detaching works because the
    // loop holds its own reference to the hub and can outlast the peer.
    if (worker_.get_id() == std::this_thread::get_id()) {
      worker_.detach();  // closed from one of our own callbacks: the loop ends on its own
    } else {
      worker_.join();
    }
  }
  if (bus_thread_.joinable()) {
    // This thread reads the peer's members, so it has to be over before Close returns and the peer
    // can be destroyed.
    bus_thread_.request_stop();
    bus_thread_.join();
  }
  return status;
}

}  // namespace ovrix::rtc::gst
