/*
 * Starts GStreamer once, waits on promises with a time limit and tidies message texts. A promise's
 * change function sets a Signal, Wait sleeps on that Signal, and only then is the result read from
 * the promise itself.
 */
#include "rtc/gst_glib.h"

#include <cctype>
#include <mutex>

namespace ovrix::rtc::gst {

void EnsureInit() {
  static std::once_flag once;
  std::call_once(once, [] { gst_init(nullptr, nullptr); });
}

Promise::Promise() : done_(std::make_shared<core::Signal>()) {
  // The promise owns this heap copy of the shared_ptr and frees it through the last callback, so
  // the Signal lives as long as either side needs it.
  auto box = std::make_unique<std::shared_ptr<core::Signal>>(done_);
  promise_ = gst_promise_new_with_change_func(
      [](GstPromise*, gpointer data) {
        (*static_cast<std::shared_ptr<core::Signal>*>(data))->Set();
      },
      box.release(),
      [](gpointer data) {
        std::unique_ptr<std::shared_ptr<core::Signal>> owned(
            static_cast<std::shared_ptr<core::Signal>*>(data));
      });
}

Promise::~Promise() {
  gst_promise_unref(promise_);
}

core::Result<const GstStructure*> Promise::Wait(std::chrono::milliseconds limit,
                                                std::string_view what) {
  if (!done_->WaitFor(limit)) {
    gst_promise_interrupt(promise_);
    return core::Fail(core::Errorf("{}: no reply within {} ms", what, limit.count()));
  }
  // The Signal is set once the promise has changed, so this reads the result without a further
  // wait.
  if (gst_promise_wait(promise_) != GST_PROMISE_RESULT_REPLIED) {
    return core::Fail(core::Errorf("{}: interrupted", what));
  }
  const GstStructure* reply = gst_promise_get_reply(promise_);
  if (reply != nullptr && gst_structure_has_field(reply, "error")) {
    GError* raw = nullptr;
    // This yields a copy of the error, which the holder frees.
    gst_structure_get(reply, "error", G_TYPE_ERROR, &raw, nullptr);
    ErrorPtr error(raw);
    return core::Fail(core::Errorf("{}: {}", what, LogFragment(error ? error->message : "failed")));
  }
  return reply;
}

std::string LogFragment(std::string_view text) {
  while (!text.empty() && (text.back() == '.' || text.back() == '\n' || text.back() == ' ')) {
    text.remove_suffix(1);
  }
  std::string out(text);
  // "Could not link." becomes "could not link", while "DTLS failed" keeps its capitals because the
  // second letter is one too.
  if (out.size() > 1 && std::isupper(static_cast<unsigned char>(out[0])) != 0 &&
      std::isupper(static_cast<unsigned char>(out[1])) == 0) {
    out[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(out[0])));
  }
  return out;
}

}  // namespace ovrix::rtc::gst
