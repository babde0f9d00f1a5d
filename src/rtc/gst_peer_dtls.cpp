// GstPeer: the connection's own DTLS certificate, and the pin that holds the
// viewer to the fingerprint of its offer.
//
// The route into webrtcbin 1.22: it makes one dtlssrtpdec/dtlssrtpenc pair
// per transport, inside bins it adds to itself, and takes the certificate for
// the SDP's "a=fingerprint:" and for the handshake from the decoder's "pem"
// property (the transport's "certificate" is bound to it). Its
// "deep-element-added" signal names each element as it is added, before the
// transport starts and before the answer is made, so the decoder gets our
// PEM there. Left alone, every DTLS element of the process shares one
// certificate that the first element generated. webrtcbin's own fingerprint
// of a given PEM is wrong (it hashes the key too), so CreateAnswer writes the
// certificate's.
//
// webrtcbin 1.22 does not compare the viewer's certificate with the offer:
// the decoder accepts whatever the handshake shows. The decoder notifies its
// "peer-pem" from inside the handshake's certificate check, before any key is
// derived; that notification checks the pin. A refusal cannot fail the
// handshake itself from there, so every transport drops all it would send or
// receive once the pin refused (probes on the decoder's sink pad and on the
// encoder's source pad, installed when the elements are added), and the
// connection reports "failed" instead of ever reporting "connected".
#include <openssl/crypto.h>

#include <cstring>
#include <string>

#include "core/log.h"
#include "rtc/gst_peer.h"

namespace ovrix::rtc::gst {
namespace {

// Marks an element that PrepareDtls has seen: a bin's children may be named
// both with the bin and on their own.
constexpr const char* kPrepared = "ovrix-dtls-prepared";

bool IsFactory(GstElement* element, const char* name) {
  GstElementFactory* factory = gst_element_get_factory(element);
  return factory != nullptr && std::strcmp(GST_OBJECT_NAME(factory), name) == 0;
}

GstPadProbeReturn DropWhenRefused(GstPad*, GstPadProbeInfo*, gpointer data) {
  const auto& pin = *static_cast<std::shared_ptr<DtlsPin>*>(data);
  return pin->Refused() ? GST_PAD_PROBE_DROP : GST_PAD_PROBE_OK;
}

void AddDropProbe(GstElement* element, const char* pad_name, const std::shared_ptr<DtlsPin>& pin) {
  const GstPtr<GstPad> pad(gst_element_get_static_pad(element, pad_name));
  if (!pad) return;
  auto box = std::make_unique<std::shared_ptr<DtlsPin>>(pin);
  gst_pad_add_probe(
      pad.get(),
      static_cast<GstPadProbeType>(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST),
      &DropWhenRefused, box.release(), +[](gpointer data) {
        const std::unique_ptr<std::shared_ptr<DtlsPin>> owned(
            static_cast<std::shared_ptr<DtlsPin>*>(data));
      });
}

}  // namespace

void GstPeer::HandleElementAdded(GstBin*, GstBin*, GstElement* element, gpointer data) {
  const auto hub = Target<Hub>(data);
  if (!hub) return;
  PrepareDtls(hub, element);
  if (!GST_IS_BIN(element)) return;
  // A bin added whole: its children too.
  GstIterator* children = gst_bin_iterate_recurse(GST_BIN(element));
  GValue item = G_VALUE_INIT;
  while (gst_iterator_next(children, &item) == GST_ITERATOR_OK) {
    PrepareDtls(hub, GST_ELEMENT(g_value_get_object(&item)));
    g_value_reset(&item);
  }
  g_value_unset(&item);
  gst_iterator_free(children);
}

void GstPeer::PrepareDtls(const std::shared_ptr<Hub>& hub, GstElement* element) {
  const bool decoder = IsFactory(element, "dtlssrtpdec");
  if (!decoder && !IsFactory(element, "dtlssrtpenc")) return;
  if (g_object_get_data(G_OBJECT(element), kPrepared) != nullptr) return;
  g_object_set_data(G_OBJECT(element), kPrepared, element);
  if (!decoder) {
    AddDropProbe(element, "src", hub->pin);  // all we send: handshake, SRTP, SCTP
    return;
  }
  if (hub->certificate) {
    std::string pem = hub->certificate->CertificatePem() + hub->certificate->PrivateKeyPem();
    g_object_set(element, "pem", pem.c_str(), nullptr);
    OPENSSL_cleanse(pem.data(), pem.size());
  }
  AddDropProbe(element, "sink", hub->pin);  // all we receive
  ConnectWeak(element, "notify::peer-pem", G_CALLBACK(&HandlePeerPem), std::weak_ptr<Hub>(hub));
}

void GstPeer::HandlePeerPem(GObject* decoder, GParamSpec*, gpointer data) {
  const auto hub = Target<Hub>(data);
  if (!hub) return;
  gchar* raw = nullptr;
  g_object_get(decoder, "peer-pem", &raw, nullptr);
  const GCharPtr pem(raw);
  if (!pem) return;
  if (hub->pin->RefusesPeer(pem.get())) {
    Post(*hub->tasks, [peer = hub->peer] { peer->RefuseDtls(); });
  }
}

void GstPeer::RefuseDtls() {
  core::Logf("{}", ErrDtlsMismatch);
  ReportState(PeerState::kFailed);
}

}  // namespace ovrix::rtc::gst
