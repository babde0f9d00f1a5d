#include "rtc/gst_api.h"

#include <thread>

#include "core/thread.h"
#include "rtc/gst_glib.h"
#include "rtc/gst_peer.h"

namespace ovrix::rtc {
namespace {

constexpr const char* kElements[] = {"webrtcbin", "appsrc",  "rtph264pay", "dtlsdec",
                                     "nicesrc",   "sctpenc", "srtpenc",    "rtpbin"};

class GstAPI final : public API {
 public:
  GstAPI() {
    warm_ = core::Joined([] {
      // The DTLS elements share one generated certificate per process; the
      // first element makes it, which is what takes the time.
      const gst::GstPtr<GstElement> dtls(
          GST_ELEMENT(gst_object_ref_sink(gst_element_factory_make("dtlsdec", nullptr))));
      const gst::GstPtr<GstElement> webrtc(
          GST_ELEMENT(gst_object_ref_sink(gst_element_factory_make("webrtcbin", nullptr))));
    });
  }

  // API interface.
  [[nodiscard]] core::Result<std::unique_ptr<PeerConnection>> NewPeerConnection(
      const Settings& settings) override {
    auto peer = gst::GstPeer::New(settings);
    if (!peer) return core::Fail(peer.error());
    return std::unique_ptr<PeerConnection>(std::move(*peer));
  }

 private:
  std::jthread warm_;
};

}  // namespace

core::Result<std::shared_ptr<API>> NewGstAPI() {
  gst::EnsureInit();
  for (const char* name : kElements) {
    const gst::GstPtr<GstElementFactory> factory(gst_element_factory_find(name));
    if (!factory) return core::Fail(core::Errorf("{}: {}", ErrGstMissing, name));
  }
  return std::make_shared<GstAPI>();
}

}  // namespace ovrix::rtc
