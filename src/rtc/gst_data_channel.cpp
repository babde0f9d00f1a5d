/*
 * Carries events from a GstWebRTCDataChannel to the session's handlers by way of the worker's
 * queue. The signal callbacks copy a message into backlog_ or set closed_, and PostFlush then
 * queues a Flush, which hands over whatever has a handler: the open first, then messages, then the
 * close. Setting a handler posts a Flush as well, so event and handler may come in either order.
 * Settle ends the waiting: from then on a message without a handler is only counted. Sending
 * bypasses the queue and goes straight to the GStreamer object.
 */
#include "rtc/gst_data_channel.h"

#include <utility>

#include "core/log.h"

namespace ovrix::rtc::gst {

std::shared_ptr<GstDataChannel> GstDataChannel::Attach(GstWebRTCDataChannel* channel,
                                                       std::weak_ptr<TaskQueue> tasks) {
  auto self = std::make_shared<GstDataChannel>(Private{}, channel, std::move(tasks));
  // The signals need a weak pointer to the finished object, which exists only after make_shared
  // returns, so they are connected here and not in the constructor.
  const std::weak_ptr<GstDataChannel> weak = self;
  self->signal_ids_ = {
      ConnectWeak(channel, "on-message-string", G_CALLBACK(&HandleString), weak),
      ConnectWeak(channel, "on-message-data", G_CALLBACK(&HandleData), weak),
      ConnectWeak(channel, "on-close", G_CALLBACK(&HandleClose), weak),
      ConnectWeak(channel, "on-error", G_CALLBACK(&HandleError), weak),
  };
  return self;
}

GstDataChannel::GstDataChannel(Private, GstWebRTCDataChannel* channel,
                               std::weak_ptr<TaskQueue> tasks)
    : channel_(GST_WEBRTC_DATA_CHANNEL(g_object_ref(channel))), tasks_(std::move(tasks)) {}

GstDataChannel::~GstDataChannel() {
  // This body runs before channel_ gives up its reference, so the instance is still alive for each
  // disconnect.
  for (const gulong id : signal_ids_)
    g_signal_handler_disconnect(channel_.get(), id);
}

void GstDataChannel::ReadLabel() {
  GCharPtr label;
  {
    // g_object_get hands out a fresh copy of the string, which the holder frees.
    gchar* raw = nullptr;
    g_object_get(channel_.get(), "label", &raw, nullptr);
    label.reset(raw);
  }
  label_ = label ? label.get() : "";
}

void GstDataChannel::HandleString(GstWebRTCDataChannel*, gchar* text, gpointer user_data) {
  if (auto self = Target<GstDataChannel>(user_data)) {
    // The text is borrowed for the length of the signal, so the bytes are copied. A null text
    // still counts as a message, an empty one.
    const std::string_view view = text != nullptr ? text : "";
    self->Arrived({std::vector<std::uint8_t>(view.begin(), view.end()), true});
  }
}

void GstDataChannel::HandleData(GstWebRTCDataChannel*, GBytes* data, gpointer user_data) {
  if (auto self = Target<GstDataChannel>(user_data)) {
    gsize size = 0;
    // Null or empty data leaves size at 0, which makes an empty range even when the pointer is
    // null.
    const auto* bytes =
        static_cast<const std::uint8_t*>(data != nullptr ? g_bytes_get_data(data, &size) : nullptr);
    self->Arrived({std::vector<std::uint8_t>(bytes, bytes + size), false});
  }
}

void GstDataChannel::HandleClose(GstWebRTCDataChannel*, gpointer user_data) {
  if (auto self = Target<GstDataChannel>(user_data)) self->Closed();
}

void GstDataChannel::HandleError(GstWebRTCDataChannel*, GError* error, gpointer user_data) {
  // An error is only logged and leaves closed_ alone; the session hears of an end through the
  // close signal.
  if (Target<GstDataChannel>(user_data)) {
    core::Logf("rtc: data channel: {}", LogFragment(error != nullptr ? error->message : "error"));
  }
}

void GstDataChannel::Settle() {
  std::size_t dropped = 0;
  {
    std::lock_guard lock(mu_);
    settled_ = true;
    // With a handler set, the backlog stays for the Flush that OnMessage has posted.
    if (on_message_) return;
    dropped = backlog_.size();
    ignored_ += dropped;
    backlog_.clear();
  }
  if (dropped > 0) PostFlush();  // a close that waited behind them
}

std::size_t GstDataChannel::Undelivered() const {
  std::lock_guard lock(mu_);
  return backlog_.size();
}

std::uint64_t GstDataChannel::Dropped() const {
  std::lock_guard lock(mu_);
  // The two counts never overlap: Arrived raises one or the other for a message it turns away, and
  // Settle adds only messages that were still kept.
  return backlog_dropped_ + ignored_;
}

void GstDataChannel::Arrived(Message message) {
  {
    std::lock_guard lock(mu_);
    if (settled_ && !on_message_) {
      ++ignored_;  // nobody will ever read it
      return;
    }
    // A full backlog turns away the newest message and keeps the older ones, so what is delivered
    // later is an unbroken run from the start.
    if (backlog_.size() >= kBacklog) {
      const auto dropped = ++backlog_dropped_;
      // A power of two shares no bit with the number below it: 4 & 3 is 0 and logs, 6 & 5 is 4 and
      // does not.
      if ((dropped & (dropped - 1)) == 0) {  // 1, 2, 4, ...: a log line that slows down
        core::Logf("rtc: data channel: {} messages dropped, nobody reads", dropped);
      }
      return;
    }
    backlog_.push_back(std::move(message));
  }
  PostFlush();
}

void GstDataChannel::Closed() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  PostFlush();
}

void GstDataChannel::PostFlush() {
  if (auto tasks = tasks_.lock()) {
    // The task holds the channel weakly, so a queued Flush does not prolong its life. If the queue
    // itself is gone, nothing is posted and the events stay where they are.
    Post(*tasks, [weak = weak_from_this()] {
      if (auto self = weak.lock()) self->Flush();
    });
  }
}

void GstDataChannel::Flush() {
  // Takes one event per turn under the lock and calls its handler after releasing it, so a handler
  // may itself call OnMessage or Settle, which take mu_. A missing open handler does not hold
  // messages back, but kept messages do hold back the close.
  while (true) {
    std::function<void()> call;
    {
      std::lock_guard lock(mu_);
      if (!open_delivered_ && on_open_) {
        open_delivered_ = true;
        call = on_open_;
      } else if (!backlog_.empty() && on_message_) {
        // The message is moved out before pop_front destroys its slot, and the handler is copied
        // so that replacing it meanwhile does not disturb this call.
        call = [handler = on_message_, message = std::move(backlog_.front())] {
          handler(message.data, message.text);
        };
        backlog_.pop_front();
      } else if (closed_ && !close_delivered_ && backlog_.empty() && on_close_) {
        // Set before the call and under the lock, so that a handler installed later does not get
        // the close again.
        close_delivered_ = true;
        call = on_close_;
      } else {
        return;
      }
    }
    call();
  }
}

void GstDataChannel::OnOpen(std::function<void()> handler) {
  {
    std::lock_guard lock(mu_);
    on_open_ = std::move(handler);
  }
  PostFlush();  // the viewer's channels arrive open
}

void GstDataChannel::OnMessage(
    std::function<void(std::span<const std::uint8_t> data, bool text)> handler) {
  {
    std::lock_guard lock(mu_);
    on_message_ = std::move(handler);
  }
  PostFlush();
}

void GstDataChannel::OnClose(std::function<void()> handler) {
  {
    std::lock_guard lock(mu_);
    on_close_ = std::move(handler);
  }
  PostFlush();
}

std::uint64_t GstDataChannel::BufferedAmount() const {
  guint64 amount = 0;
  g_object_get(channel_.get(), "buffered-amount", &amount, nullptr);
  return amount;
}

core::Status GstDataChannel::Send(std::span<const std::uint8_t> data) {
  if (!IsOpen()) return core::Fail(core::Errorf("{} ({})", ErrChannelClosed, label_));
  // A message of exactly kMaxMessage bytes still passes.
  if (data.size() > kMaxMessage) {
    return core::Fail(core::Errorf("rtc: send on {}: {} bytes is over the {} byte limit", label_,
                                   data.size(), kMaxMessage));
  }
  const BytesPtr bytes(g_bytes_new(data.data(), data.size()));
  GError* raw = nullptr;
  if (gst_webrtc_data_channel_send_data_full(channel_.get(), bytes.get(), &raw) == FALSE) {
    const ErrorPtr error(raw);
    return core::Fail(core::Errorf("rtc: send on {}: {}", label_,
                                   LogFragment(error ? error->message : "failed")));
  }
  return {};
}

core::Status GstDataChannel::SendText(std::string_view text) {
  if (!IsOpen()) return core::Fail(core::Errorf("{} ({})", ErrChannelClosed, label_));
  if (text.size() > kMaxMessage) {
    return core::Fail(core::Errorf("rtc: send text on {}: {} bytes is over the {} byte limit",
                                   label_, text.size(), kMaxMessage));
  }
  // The C call stops at the first NUL, so "ab", NUL, "cd" would go out as "ab" and look like a
  // success.
  if (text.find('\0') != std::string_view::npos) {
    return core::Fail(core::Errorf("rtc: send text on {}: text holds a NUL", label_));
  }
  const std::string copy(text);  // the C call needs the terminating NUL
  GError* raw = nullptr;
  if (gst_webrtc_data_channel_send_string_full(channel_.get(), copy.c_str(), &raw) == FALSE) {
    const ErrorPtr error(raw);
    return core::Fail(core::Errorf("rtc: send text on {}: {}", label_,
                                   LogFragment(error ? error->message : "failed")));
  }
  return {};
}

void GstDataChannel::Close() {
  gst_webrtc_data_channel_close(channel_.get());
}

bool GstDataChannel::IsOpen() const {
  // The starting value is the answer if the property is not written: closed here and connecting in
  // IsClosed, so that both then return false.
  GstWebRTCDataChannelState state = GST_WEBRTC_DATA_CHANNEL_STATE_CLOSED;
  g_object_get(channel_.get(), "ready-state", &state, nullptr);
  return state == GST_WEBRTC_DATA_CHANNEL_STATE_OPEN;
}

bool GstDataChannel::IsClosed() const {
  GstWebRTCDataChannelState state = GST_WEBRTC_DATA_CHANNEL_STATE_CONNECTING;
  g_object_get(channel_.get(), "ready-state", &state, nullptr);
  return state == GST_WEBRTC_DATA_CHANNEL_STATE_CLOSED;
}

}  // namespace ovrix::rtc::gst
