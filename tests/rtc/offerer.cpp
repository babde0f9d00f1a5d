/*
 * Runs the viewing end of a WebRTC session inside the test process, on a pipeline built around one
 * webrtcbin. The constructor has the pipeline playing with a video transceiver and a data channel
 * in place, so that CreateOffer can describe both; SetAnswer and the exchanged candidates then
 * complete the connection. From there webrtcbin's signals drive the static callbacks, which store
 * what arrived under mu_ and notify cv_. The Wait methods sleep on that same pair until their
 * condition holds or their time is up.
 */
#include "offerer.h"

#include <gst/app/gstappsink.h>
#include <gst/sdp/sdp.h>
#include <nice/agent.h>

#include "rtc/gst_glib.h"

namespace ovrix::rtc::testing {
namespace {

// Only a guard against a reply that never comes: the first offer makes a DTLS
// key, which takes seconds when the machine is busy.
constexpr std::chrono::seconds kReplyLimit{30};

}  // namespace

// The order matters: the loopback address is set before any gathering, the handlers are connected
// before the pipeline plays, and the pipeline plays before the data channel is asked for, because
// webrtcbin gives out no channel in the NULL state.
Offerer::Offerer(const std::string& video_caps) {
  gst_init(nullptr, nullptr);
  // Sinking the floating reference makes it ours, and the destructor drops it. webrtc_ is owned by
  // the pipeline once added, so it is held here as a borrowed pointer.
  pipeline_ = GST_ELEMENT(gst_object_ref_sink(gst_pipeline_new("offerer")));
  webrtc_ = gst_element_factory_make("webrtcbin", "viewer");
  gst_bin_add(GST_BIN(pipeline_), webrtc_);
  g_object_set(webrtc_, "bundle-policy", GST_WEBRTC_BUNDLE_POLICY_MAX_BUNDLE, nullptr);

  GstWebRTCICE* ice = nullptr;
  g_object_get(webrtc_, "ice-agent", &ice, nullptr);
  NiceAgent* agent = nullptr;
  // Both property reads return new references, which are released below once the address is set.
  g_object_get(ice, "agent", &agent, nullptr);
  NiceAddress loopback;
  nice_address_init(&loopback);
  nice_address_set_from_string(&loopback, "127.0.0.1");
  // With an address given, libnice gathers on that one instead of listing the machine's
  // interfaces.
  nice_agent_add_local_address(agent, &loopback);
  g_object_unref(agent);
  gst_object_unref(ice);

  g_signal_connect(webrtc_, "on-ice-candidate", G_CALLBACK(&OnCandidate), this);
  g_signal_connect(webrtc_, "pad-added", G_CALLBACK(&OnPadAdded), this);
  gst_element_set_state(pipeline_, GST_STATE_PLAYING);

  GstCaps* caps = gst_caps_from_string(video_caps.c_str());
  GstWebRTCRTPTransceiver* transceiver = nullptr;
  g_signal_emit_by_name(webrtc_, "add-transceiver", GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_RECVONLY,
                        caps, &transceiver);
  gst_caps_unref(caps);
  if (transceiver != nullptr) {
    g_object_set(transceiver, "do-nack", TRUE, nullptr);  // offer retransmissions, as browsers do
    gst_object_unref(transceiver);
  }

  g_signal_emit_by_name(webrtc_, "create-data-channel", "control", nullptr, &channel_);
  if (channel_ != nullptr) {
    g_signal_connect(channel_, "notify::ready-state", G_CALLBACK(&OnChannelOpen), this);
    g_signal_connect(channel_, "on-message-string", G_CALLBACK(&OnMessage), this);
    g_signal_connect(channel_, "on-message-data", G_CALLBACK(&OnData), this);
  }
}

// The pipeline goes down first, which ends its streaming threads before the members they fill are
// destroyed. The handlers on webrtc_ must be disconnected before the pipeline is released, since
// the pipeline holds the reference that keeps webrtc_ alive.
Offerer::~Offerer() {
  Stop();
  if (channel_ != nullptr) {
    g_signal_handlers_disconnect_by_data(channel_, this);
    g_object_unref(channel_);
  }
  g_signal_handlers_disconnect_by_data(webrtc_, this);
  if (appsink_ != nullptr) gst_object_unref(appsink_);
  gst_object_unref(pipeline_);
}

// Searches the elements nested in webrtcbin for its DTLS decoders and returns the first non-empty
// peer-pem. That property holds the remote end's certificate, so here it is the one shown by the
// session under test. Before the handshake there is none and the result is empty.
std::string Offerer::PeerCertificatePem() {
  std::string pem;
  GstIterator* elements = gst_bin_iterate_recurse(GST_BIN(webrtc_));
  GValue item = G_VALUE_INIT;
  while (pem.empty() && gst_iterator_next(elements, &item) == GST_ITERATOR_OK) {
    auto* element = GST_ELEMENT(g_value_get_object(&item));
    GstElementFactory* factory = gst_element_get_factory(element);
    if (factory != nullptr && std::string(GST_OBJECT_NAME(factory)) == "dtlssrtpdec") {
      gchar* peer = nullptr;
      g_object_get(element, "peer-pem", &peer, nullptr);
      if (peer != nullptr) pem = peer;
      g_free(peer);
    }
    // Drops the reference to this element, so the value can take the next one.
    g_value_reset(&item);
  }
  g_value_unset(&item);
  gst_iterator_free(elements);
  return pem;
}

// May be called by a test and again by the destructor; a second change to NULL has nothing left to
// do.
void Offerer::Stop() {
  gst_element_set_state(pipeline_, GST_STATE_NULL);
}

// Works in two rounds, each with its own promise: webrtcbin makes the offer, then takes it as the
// local description, which starts the gathering of candidates. Those reach the test through
// OnCandidate.
std::string Offerer::CreateOffer() {
  GstWebRTCSessionDescription* offer = nullptr;
  {
    // The reply belongs to the promise, but gst_structure_get copies the description out, so the
    // offer outlives this block.
    gst::Promise promise;
    g_signal_emit_by_name(webrtc_, "create-offer", nullptr, promise.get());
    const auto reply = promise.Wait(kReplyLimit, "create offer");
    if (!reply || *reply == nullptr) return {};
    gst_structure_get(*reply, "offer", GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &offer, nullptr);
  }
  if (offer == nullptr) return {};
  // Takes ownership before the next wait, so the early return on a timeout frees the offer too.
  const gst::DescriptionPtr owned(offer);
  gst::Promise set;
  g_signal_emit_by_name(webrtc_, "set-local-description", offer, set.get());
  if (!set.Wait(kReplyLimit, "set local offer")) return {};
  const gst::GCharPtr text(gst_sdp_message_as_text(offer->sdp));
  return std::string(text.get());
}

bool Offerer::SetAnswer(const std::string& sdp) {
  GstSDPMessage* message = nullptr;
  if (gst_sdp_message_new_from_text(sdp.c_str(), &message) != GST_SDP_OK) return false;
  // The new description takes over the parsed message, so the message is not freed separately.
  const gst::DescriptionPtr answer(
      gst_webrtc_session_description_new(GST_WEBRTC_SDP_TYPE_ANSWER, message));
  gst::Promise promise;
  g_signal_emit_by_name(webrtc_, "set-remote-description", answer.get(), promise.get());
  return promise.Wait(kReplyLimit, "set remote answer").has_value();
}

// The signal carries no promise, so a candidate that webrtcbin turns down is not reported here.
void Offerer::AddCandidate(unsigned mline, const std::string& candidate) {
  g_signal_emit_by_name(webrtc_, "add-ice-candidate", mline, candidate.c_str());
}

// Storing the callback and copying the backlog under one lock puts each candidate on one side of
// the switch: it is either in the copy or sees the new forward_. The calls are made after
// unlocking, so the callback may use this object's locking methods.
void Offerer::ForwardCandidates(std::function<void(unsigned, const std::string&)> forward) {
  std::vector<std::pair<unsigned, std::string>> gathered;
  {
    std::lock_guard lock(mu_);
    forward_ = forward;
    gathered = candidates_;
  }
  for (const auto& [mline, text] : gathered)
    forward(mline, text);
}

// Stores the candidate and reads forward_ in the same locked step, which is the other half of the
// handover in ForwardCandidates.
void Offerer::OnCandidate(GstElement*, guint mline, gchar* candidate, gpointer self) {
  auto* offerer = static_cast<Offerer*>(self);
  std::function<void(unsigned, const std::string&)> forward;
  {
    std::lock_guard lock(offerer->mu_);
    offerer->candidates_.emplace_back(mline, candidate);
    forward = offerer->forward_;
  }
  if (forward) forward(mline, candidate);
}

// Builds the receiving chain when webrtcbin exposes a video pad: depayloader, caps filter,
// appsink. The caps ask for byte-stream format aligned to access units, so that one sample pulled
// in WaitAccessUnit is one whole picture with start codes.
void Offerer::OnPadAdded(GstElement*, GstPad* pad, gpointer self) {
  auto* offerer = static_cast<Offerer*>(self);
  // Sink pads are announced by this signal as well; received media comes out of source pads.
  if (GST_PAD_DIRECTION(pad) != GST_PAD_SRC) return;
  GstElement* depay = gst_element_factory_make("rtph264depay", nullptr);
  GstElement* filter = gst_element_factory_make("capsfilter", nullptr);
  GstElement* sink = gst_element_factory_make("appsink", nullptr);
  GstCaps* caps = gst_caps_from_string("video/x-h264,stream-format=byte-stream,alignment=au");
  g_object_set(filter, "caps", caps, nullptr);
  gst_caps_unref(caps);
  // Samples are handed over on arrival and not held for the clock. At 64 waiting buffers the
  // appsink blocks the streaming thread until the test pulls one.
  g_object_set(sink, "sync", FALSE, "max-buffers", 64u, nullptr);
  gst_bin_add_many(GST_BIN(offerer->pipeline_), depay, filter, sink, nullptr);
  gst_element_link_many(depay, filter, sink, nullptr);
  // Started from the sink backwards, so that each element is ready before the one feeding it, and
  // all of them before the pad is linked.
  gst_element_sync_state_with_parent(sink);
  gst_element_sync_state_with_parent(filter);
  gst_element_sync_state_with_parent(depay);
  GstPad* depay_sink = gst_element_get_static_pad(depay, "sink");
  gst_pad_link(pad, depay_sink);
  gst_object_unref(depay_sink);
  {
    std::lock_guard lock(offerer->mu_);
    // A reference of our own, dropped in the destructor. Setting it is what WaitAccessUnit and
    // RequestKeyframe go by.
    offerer->appsink_ = GST_ELEMENT(gst_object_ref(sink));
  }
  offerer->cv_.notify_all();
}

// Runs on each change of ready-state. Both flags are latches: open_ stays true after the channel
// closes, so a late WaitChannelOpen still succeeds.
void Offerer::OnChannelOpen(GObject* channel, GParamSpec*, gpointer self) {
  auto* offerer = static_cast<Offerer*>(self);
  GstWebRTCDataChannelState state = GST_WEBRTC_DATA_CHANNEL_STATE_CONNECTING;
  g_object_get(channel, "ready-state", &state, nullptr);
  {
    std::lock_guard lock(offerer->mu_);
    if (state == GST_WEBRTC_DATA_CHANNEL_STATE_OPEN) offerer->open_ = true;
    if (state == GST_WEBRTC_DATA_CHANNEL_STATE_CLOSED) offerer->closed_ = true;
  }
  offerer->cv_.notify_all();
}

void Offerer::OnMessage(GstWebRTCDataChannel*, gchar* text, gpointer self) {
  auto* offerer = static_cast<Offerer*>(self);
  {
    std::lock_guard lock(offerer->mu_);
    offerer->messages_.emplace_back(text);
  }
  offerer->cv_.notify_all();
}

void Offerer::OnData(GstWebRTCDataChannel*, GBytes* data, gpointer self) {
  auto* offerer = static_cast<Offerer*>(self);
  gsize size = 0;
  const auto* bytes = static_cast<const char*>(g_bytes_get_data(data, &size));
  {
    std::lock_guard lock(offerer->mu_);
    // The prefix lets a test tell binary from text, as both share one queue. The explicit size
    // keeps zero bytes in the data.
    offerer->messages_.emplace_back("binary:" + std::string(bytes, size));
  }
  offerer->cv_.notify_all();
}

std::vector<std::string> Offerer::Candidates() {
  std::lock_guard lock(mu_);
  std::vector<std::string> out;
  for (const auto& [mline, text] : candidates_)
    out.push_back(text);
  return out;
}

void Offerer::CloseChannel() {
  gst_webrtc_data_channel_close(channel_);
}

bool Offerer::SendText(const std::string& text) {
  // True means the message was queued on an open channel, not that the other end received it.
  return gst_webrtc_data_channel_send_string_full(channel_, text.c_str(), nullptr) != FALSE;
}

// False means that no video pad has appeared yet; true means that the event was pushed, not that a
// keyframe will come.
bool Offerer::RequestKeyframe(bool full) {
  GstElement* sink = nullptr;
  {
    std::lock_guard lock(mu_);
    if (appsink_ == nullptr) return false;
    // Our own reference lets the lock go before the event is pushed, which runs code of other
    // elements on this thread.
    sink = GST_ELEMENT(gst_object_ref(appsink_));
  }
  GstPad* pad = gst_element_get_static_pad(sink, "sink");
  GstEvent* event = gst_event_new_custom(
      GST_EVENT_CUSTOM_UPSTREAM, gst_structure_new("GstForceKeyUnit", "all-headers", G_TYPE_BOOLEAN,
                                                   full ? TRUE : FALSE, nullptr));
  // The result says whether an element claimed the event, which rtpbin does
  // not report reliably; the test looks for the PLI itself.
  (void)gst_pad_push_event(pad, event);
  gst_object_unref(pad);
  gst_object_unref(sink);
  return true;
}

bool Offerer::WaitChannelOpen(std::chrono::milliseconds limit) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, limit, [this] { return open_; });
}

bool Offerer::WaitChannelClosed(std::chrono::milliseconds limit) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, limit, [this] { return closed_; });
}

// Both waits share one deadline: with a limit of 1000 ms and a video pad after 700 ms, the pull
// gets the remaining 300 ms. The result is also empty if the stream ends or the pipeline stops
// before a sample comes.
std::optional<std::vector<std::uint8_t>> Offerer::WaitAccessUnit(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  GstElement* sink = nullptr;
  {
    std::unique_lock lock(mu_);
    if (!cv_.wait_until(lock, deadline, [this] { return appsink_ != nullptr; }))
      return std::nullopt;
    sink = GST_ELEMENT(gst_object_ref(appsink_));
  }
  const auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(
      deadline - std::chrono::steady_clock::now());
  // A deadline already passed would give a negative count, which as an unsigned clock time would
  // be a huge wait. Clamped to 0, the call just takes a sample that is already queued.
  GstSample* sample = gst_app_sink_try_pull_sample(
      GST_APP_SINK(sink), static_cast<GstClockTime>(std::max<std::int64_t>(left.count(), 0)));
  gst_object_unref(sink);
  if (sample == nullptr) return std::nullopt;
  std::optional<std::vector<std::uint8_t>> out;
  GstMapInfo map;
  GstBuffer* buffer = gst_sample_get_buffer(sample);
  if (gst_buffer_map(buffer, &map, GST_MAP_READ)) {
    out.emplace(map.data, map.data + map.size);
    gst_buffer_unmap(buffer, &map);
  }
  gst_sample_unref(sample);
  return out;
}

// Takes the oldest message off the queue, so repeated calls return messages in order of arrival
// and each one once.
std::optional<std::string> Offerer::WaitMessage(std::chrono::milliseconds limit) {
  std::unique_lock lock(mu_);
  if (!cv_.wait_for(lock, limit, [this] { return !messages_.empty(); })) return std::nullopt;
  std::string message = std::move(messages_.front());
  messages_.erase(messages_.begin());
  return message;
}

}  // namespace ovrix::rtc::testing
