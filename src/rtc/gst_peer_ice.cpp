// GstPeer: local address restriction through libnice, remote candidates,
// the RTCP tap on rtpbin's session and the selected candidate pair.
#include <gst/webrtc/nice/nice.h>
#include <nice/agent.h>
#include <nice/interfaces.h>

#include <algorithm>
#include <string>

#include "core/log.h"
#include "rtc/gst_peer.h"

namespace ovrix::rtc::gst {
namespace {

// A documentation address (RFC 5737) that no interface has: handing it to
// libnice as the only local address keeps it from gathering on any other.
constexpr const char* kNoAddress = "192.0.2.1";

// Once an agent has been given an address, libnice gathers on the given ones alone instead of on
// all interfaces. Text that does not parse is skipped, and a refusal is logged without failing the
// caller.
void AddLocalAddress(NiceAgent* agent, const char* text) {
  NiceAddress address;
  nice_address_init(&address);
  if (nice_address_set_from_string(&address, text) == FALSE) return;
  if (nice_agent_add_local_address(agent, &address) == FALSE) {
    core::Logf("rtc: local address {} refused", text);
  }
}

}  // namespace

// Has to run before gathering starts, since libnice reads its address list then. Without filters
// the agent is left untouched; either filter alone is enough to turn UPnP off.
core::Status GstPeer::RestrictLocalAddresses() {
  if (!settings_.local_filter && !settings_.remote_filter) return {};
  const auto ice = GetObject<GstWebRTCICE>(webrtc_.get(), "ice-agent");
  const auto agent = ice ? GetObject<NiceAgent>(ice.get(), "agent") : GPtr<NiceAgent>();
  // Fails instead of going on with an agent that the filters do not reach.
  if (!agent) return core::Fail(core::Errorf("no ICE agent to restrict"));
  // Debian's libnice asks the router for a port mapping over UPnP (SSDP
  // multicast to 239.255.255.250): never on a restricted connection.
  if (g_object_class_find_property(G_OBJECT_GET_CLASS(agent.get()), "upnp") != nullptr) {
    g_object_set(agent.get(), "upnp", FALSE, nullptr);
  }
  if (settings_.remote_filter) {
    // Addresses the viewer's checks come from that were never signalled
    // (peer-reflexive candidates): libnice takes them without asking, so
    // the filter can only be told; the session's pair watch is the guard.
    Connect(agent.get(), "new-remote-candidate-full", G_CALLBACK(&HandleNewRemoteCandidate));
  }
  if (!settings_.local_filter) return {};

  // TRUE includes loopback addresses, so the filter decides on those too. The list owns its
  // strings, and both are freed together.
  const std::unique_ptr<GList, void (*)(GList*)> ips(
      nice_interfaces_get_local_ips(TRUE), [](GList* list) { g_list_free_full(list, g_free); });
  std::size_t allowed = 0;
  for (GList* item = ips.get(); item != nullptr; item = item->next) {
    const auto* text = static_cast<const char*>(item->data);
    const auto bytes = AddressBytes(text);
    if (!bytes || !settings_.local_filter(*bytes)) continue;
    AddLocalAddress(agent.get(), text);
    ++allowed;
  }
  // If the filter passes one of three addresses, libnice gathers on that one. If it passes none,
  // an empty list would mean every interface, so the unusable address takes its place.
  if (allowed == 0) {
    AddLocalAddress(agent.get(), kNoAddress);
    std::lock_guard lock(mu_);
    // Makes ReportCandidate drop whatever is still gathered; the end of gathering is reported as
    // usual.
    no_local_address_ = true;
  }
  return {};
}

// A candidate that the settings rule out counts as success, so the session need not treat it as an
// error. Only a closed connection or a candidate that does not parse fails.
core::Status GstPeer::AddRemoteCandidate(const CandidateInit& candidate) {
  constexpr std::string_view kWhat = "rtc: add remote candidate";
  if (hub_->stopping) return core::Fail(core::Errorf("{}: closed", kWhat));
  std::string text = candidate.candidate;
  if (text.starts_with("a=")) text.erase(0, 2);
  if (text.empty()) return {};  // the viewer's end of candidates: nothing to tell libnice

  const auto address = CandidateAddress(text);
  if (!address) return core::Fail(core::Errorf("{}: the candidate does not parse", kWhat));
  if (!settings_.multicast_dns && address->ends_with(".local")) return {};
  if (settings_.remote_filter) {
    const auto bytes = AddressBytes(*address);
    if (!bytes || !settings_.remote_filter(*bytes)) return {};  // not ours to use
  }

  guint mline = candidate.sdp_mline_index.value_or(0);
  {
    std::lock_guard lock(mu_);
    if (candidate.sdp_mid) {
      for (std::size_t index = 0; index < remote_lines_.size(); ++index) {
        if (remote_lines_[index].mid == *candidate.sdp_mid) mline = static_cast<guint>(index);
      }
    }
  }
  // Accepts the text with or without its "candidate:" prefix and passes it on with exactly one.
  const std::string line = "candidate:" == text.substr(0, 10) ? text : "candidate:" + text;
  // The signal returns nothing, so success means handed over, not that libnice could use it.
  g_signal_emit_by_name(webrtc_.get(), "add-ice-candidate", mline, line.c_str());
  return {};
}

// The candidate is libnice's, so its address is turned into text here and only the text travels to
// the worker.
void GstPeer::HandleNewRemoteCandidate(GObject*, gpointer candidate, gpointer data) {
  if (candidate == nullptr) return;
  const auto* c = static_cast<const NiceCandidate*>(candidate);
  char text[NICE_ADDRESS_STRING_LEN] = {};
  nice_address_to_string(&c->addr, text);
  auto hub = Target<Hub>(data);
  if (!hub) return;
  Post(*hub->tasks,
       [peer = hub->peer, address = std::string(text)] { peer->ReportRemoteAddress(address); });
}

void GstPeer::ReportRemoteAddress(const std::string& address) {
  {
    std::lock_guard lock(mu_);
    // The lock covers this check alone; the filter is called without it.
    if (closed_) return;
  }
  const auto bytes = AddressBytes(address);
  if (bytes && settings_.remote_filter) (void)settings_.remote_filter(*bytes);
}

std::string GstPeer::FilterOfferCandidates(const std::string& sdp) const {
  // With no filter and multicast DNS on, no line could be refused.
  if (!settings_.remote_filter && settings_.multicast_dns) return sdp;
  std::string out;
  out.reserve(sdp.size());
  std::size_t start = 0;
  while (start < sdp.size()) {
    std::size_t end = sdp.find('\n', start);
    // The end lies past the newline, so kept lines retain their own CRLF or LF. In "a=x\r\nb" the
    // lines are bytes 0 to 5 and 5 to 6, the last one having no newline.
    end = end == std::string::npos ? sdp.size() : end + 1;
    const std::string_view line(sdp.data() + start, end - start);
    bool keep = true;
    if (line.starts_with("a=candidate:")) {
      std::string_view text = line;
      // Trimmed for parsing only; what is appended below is the untouched line.
      while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
        text.remove_suffix(1);
      const auto address = CandidateAddress(text);
      if (!address) {
        keep = false;
      } else if (!settings_.multicast_dns && address->ends_with(".local")) {
        keep = false;
      } else if (settings_.remote_filter) {
        const auto bytes = AddressBytes(*address);
        keep = bytes && settings_.remote_filter(*bytes);
      }
    }
    if (keep) out.append(line);
    start = end;
  }
  return out;
}

// Needs the hub's reader and does nothing without it. It may be called again as lines are added,
// as sessions already tapped are skipped.
void GstPeer::TapRtcp() {
  if (!hub_->reader) return;
  const GstPtr<GstElement> rtpbin(gst_bin_get_by_name(GST_BIN(webrtc_.get()), "rtpbin"));
  if (!rtpbin) return;
  std::size_t lines = 1;
  {
    std::lock_guard lock(mu_);
    // At least session 0 is tried, even when no remote lines are known.
    lines = std::max<std::size_t>(lines, remote_lines_.size());
  }
  for (guint id = 0; id < lines; ++id) {
    GObject* raw = nullptr;
    g_signal_emit_by_name(rtpbin.get(), "get-internal-session", id, &raw);
    const GPtr<GObject> session(raw);
    if (!session) continue;
    // A second connection to the same session would push each of its packets to the reader twice.
    if (std::find(tapped_sessions_.begin(), tapped_sessions_.end(), session.get()) !=
        tapped_sessions_.end()) {
      continue;
    }
    tapped_sessions_.push_back(session.get());
    Connect(session.get(), "on-receiving-rtcp", G_CALLBACK(&HandleRtcp));
  }
}

void GstPeer::WatchSelectedPair() {
  if (ice_transport_) return;
  GPtr<GstWebRTCDTLSTransport> dtls;
  // The video sender's transport is tried first; a connection without video falls back to the one
  // under the data channels.
  if (transceiver_) {
    const auto sender = GetObject<GstWebRTCRTPSender>(transceiver_.get(), "sender");
    if (sender) dtls = GetObject<GstWebRTCDTLSTransport>(sender.get(), "transport");
  }
  if (!dtls) {
    const auto sctp = GetObject<GstWebRTCSCTPTransport>(webrtc_.get(), "sctp-transport");
    if (sctp) dtls = GetObject<GstWebRTCDTLSTransport>(sctp.get(), "transport");
  }
  // Nothing is stored yet, so a later call can try again.
  if (!dtls) return;
  ice_transport_ = GetObject<GstWebRTCICETransport>(dtls.get(), "transport");
  if (ice_transport_) {
    Connect(ice_transport_.get(), "on-selected-candidate-pair-change",
            G_CALLBACK(&HandleSelectedPair));
  }
}

std::optional<CandidatePair> GstPeer::SelectedPair() {
  // Returns what ReadSelectedPair last stored, without asking webrtcbin; empty until a first pair
  // was read.
  std::lock_guard lock(mu_);
  return pair_;
}

}  // namespace ovrix::rtc::gst
