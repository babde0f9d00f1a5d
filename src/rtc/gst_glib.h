// Small RAII holders and helpers for the GLib and GStreamer objects the
// webrtcbin layer uses. Internal to src/rtc/gst_*: nothing outside includes it.
//
// Ownership: every holder owns one reference (or the whole value) and releases
// it in its destructor. ConnectWeak hands a signal a weak reference to its
// target, owned by the signal's closure: GLib keeps the closure (and so the
// weak reference) alive while a handler runs, and frees it when the handler is
// disconnected or the instance is finalised.
#ifndef OVRIX_RTC_GST_GLIB_H_
#define OVRIX_RTC_GST_GLIB_H_

#include <gst/gst.h>
#include <gst/sdp/sdp.h>
#include <gst/webrtc/webrtc.h>

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "core/error.h"
#include "core/signal.h"

namespace ovrix::rtc::gst {

struct GObjectUnref {
  void operator()(gpointer object) const {
    if (object != nullptr) g_object_unref(object);
  }
};
struct GstObjectUnref {
  void operator()(gpointer object) const {
    if (object != nullptr) gst_object_unref(object);
  }
};
struct GFree {
  void operator()(gpointer memory) const { g_free(memory); }
};
struct CapsUnref {
  void operator()(GstCaps* caps) const {
    if (caps != nullptr) gst_caps_unref(caps);
  }
};
struct ErrorFree {
  void operator()(GError* error) const {
    if (error != nullptr) g_error_free(error);
  }
};
struct SdpMessageFree {
  void operator()(GstSDPMessage* message) const {
    if (message != nullptr) gst_sdp_message_free(message);
  }
};
struct DescriptionFree {
  void operator()(GstWebRTCSessionDescription* description) const {
    if (description != nullptr) gst_webrtc_session_description_free(description);
  }
};
struct BytesUnref {
  void operator()(GBytes* bytes) const {
    if (bytes != nullptr) g_bytes_unref(bytes);
  }
};

template <typename T>
using GPtr = std::unique_ptr<T, GObjectUnref>;
template <typename T>
using GstPtr = std::unique_ptr<T, GstObjectUnref>;
using GCharPtr = std::unique_ptr<gchar, GFree>;
using CapsPtr = std::unique_ptr<GstCaps, CapsUnref>;
using ErrorPtr = std::unique_ptr<GError, ErrorFree>;
using SdpMessagePtr = std::unique_ptr<GstSDPMessage, SdpMessageFree>;
using DescriptionPtr = std::unique_ptr<GstWebRTCSessionDescription, DescriptionFree>;
using BytesPtr = std::unique_ptr<GBytes, BytesUnref>;

// gst_init, once per process; the only process-wide state of the layer.
void EnsureInit();

// A GObject-valued property as an owned reference (null when unset).
template <typename T>
GPtr<T> GetObject(gpointer instance, const char* property) {
  T* value = nullptr;
  g_object_get(instance, property, &value, nullptr);
  return GPtr<T>(value);
}

// Connects `callback` (a C function whose last parameter is the user data)
// to `signal`, handing it a std::weak_ptr<T>* as its user data.
template <typename T>
gulong ConnectWeak(gpointer instance, const char* signal, GCallback callback,
                   std::weak_ptr<T> target) {
  auto box = std::make_unique<std::weak_ptr<T>>(std::move(target));
  const auto free_box = +[](gpointer data, GClosure*) {
    std::unique_ptr<std::weak_ptr<T>> owned(static_cast<std::weak_ptr<T>*>(data));
  };
  return g_signal_connect_data(instance, signal, callback, box.release(), free_box,
                               GConnectFlags{});
}

// The target of a ConnectWeak handler, or null once it is gone.
template <typename T>
std::shared_ptr<T> Target(gpointer user_data) {
  return static_cast<std::weak_ptr<T>*>(user_data)->lock();
}

// A GstPromise whose reply is awaited with a time limit. The change function
// only sets a Signal shared with the promise, so a late reply after a time-out
// touches nothing that is gone.
class Promise {
 public:
  Promise();
  ~Promise();
  Promise(const Promise&) = delete;
  Promise& operator=(const Promise&) = delete;

  // Borrowed; the promise keeps its reference.
  [[nodiscard]] GstPromise* get() const noexcept { return promise_; }

  // Waits for the reply; the structure is owned by the promise (null when the
  // operation replied with nothing). Fails on a time-out, an interruption or
  // an "error" field in the reply, with `what` as context.
  [[nodiscard]] core::Result<const GstStructure*> Wait(std::chrono::milliseconds limit,
                                                       std::string_view what);

 private:
  std::shared_ptr<core::Signal> done_;
  GstPromise* promise_;
};

// A GStreamer message text as a short lower-case fragment for the log.
[[nodiscard]] std::string LogFragment(std::string_view text);

}  // namespace ovrix::rtc::gst

#endif  // OVRIX_RTC_GST_GLIB_H_
