#include "rtc/gst_api.h"

#include <condition_variable>
#include <mutex>
#include <thread>

#include "core/log.h"
#include "core/thread.h"
#include "rtc/gst_glib.h"
#include "rtc/gst_peer.h"

namespace ovrix::rtc {
namespace {

constexpr const char* kElements[] = {"webrtcbin", "appsrc",  "rtph264pay", "dtlsdec",
                                     "nicesrc",   "sctpenc", "srtpenc",    "rtpbin"};

// One DTLS certificate made ahead on a thread of its own: a connection takes
// it at once, and taking it starts the next one.
class SpareCertificate {
 public:
  SpareCertificate() {
    thread_ = core::Joined([this](std::stop_token token) { Run(std::move(token)); });
  }
  ~SpareCertificate() {
    thread_.request_stop();
    thread_.join();
  }
  SpareCertificate(const SpareCertificate&) = delete;
  SpareCertificate& operator=(const SpareCertificate&) = delete;

  // The spare, or a new one when none is ready (the first connections, or a
  // failed generation).
  [[nodiscard]] core::Result<std::shared_ptr<const Certificate>> Take() {
    std::shared_ptr<const Certificate> spare;
    {
      std::lock_guard lock(mu_);
      spare.swap(spare_);
      demand_ = true;
    }
    cv_.notify_all();
    if (spare) return spare;
    return Certificate::Generate();
  }

 private:
  void Run(std::stop_token token) {
    while (true) {
      {
        std::unique_lock lock(mu_);
        if (!cv_.wait(lock, token, [this] { return !spare_ && demand_; })) return;  // stopped
        demand_ = false;
      }
      auto made = Certificate::Generate();
      if (!made) {
        // Take makes its own meanwhile; try again when it is next asked.
        core::Logf("rtc: spare certificate: {}", made.error());
        continue;
      }
      std::lock_guard lock(mu_);
      spare_ = std::move(*made);
    }
  }

  std::mutex mu_;
  std::condition_variable_any cv_;
  std::shared_ptr<const Certificate> spare_;  // guarded by mu_
  bool demand_ = true;                        // guarded by mu_: make one
  std::jthread thread_;                       // last: stops first
};

class GstAPI final : public API {
 public:
  GstAPI() {
    warm_ = core::Joined([] {
      // Every DTLS element, even one handed its own certificate, first makes
      // (once per process) a generated one; that is what takes the time.
      const gst::GstPtr<GstElement> dtls(
          GST_ELEMENT(gst_object_ref_sink(gst_element_factory_make("dtlsdec", nullptr))));
      const gst::GstPtr<GstElement> webrtc(
          GST_ELEMENT(gst_object_ref_sink(gst_element_factory_make("webrtcbin", nullptr))));
    });
  }

  // API interface.
  [[nodiscard]] core::Result<std::unique_ptr<PeerConnection>> NewPeerConnection(
      const Settings& settings) override {
    Settings own = settings;
    if (!own.certificate) {
      auto certificate = spare_.Take();
      if (!certificate) {
        return core::Fail(core::Errorf("rtc: new peer connection: {}", certificate.error()));
      }
      own.certificate = std::move(*certificate);
    }
    auto peer = gst::GstPeer::New(own);
    if (!peer) return core::Fail(peer.error());
    return std::unique_ptr<PeerConnection>(std::move(*peer));
  }

 private:
  SpareCertificate spare_;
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
