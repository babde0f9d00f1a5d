// A data channel the viewer opened, on a GstWebRTCDataChannel.
//
// Threads: the channel's signals (messages, close, errors) fire on GStreamer's
// threads and only post to the peer connection's worker queue; the handlers
// the session sets are called on that worker, in arrival order, without any
// lock held. Events that arrive before their handler is set are kept (up to
// kBacklog messages) and delivered once it is; once the session has seen the
// channel (Settle), messages that find no handler are dropped at once, so a
// channel the session ignores holds nothing. The verbs (Send, SendText,
// BufferedAmount, Close) may be called from any thread.
//
// Ownership: the channel holds a reference to the GStreamer object; the peer
// connection keeps the channel until it closes, the session's shared_ptr as
// long as it likes; the signals hold only weak references.
#ifndef OVRIX_RTC_GST_DATA_CHANNEL_H_
#define OVRIX_RTC_GST_DATA_CHANNEL_H_

#include <gst/webrtc/webrtc.h>

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "rtc/gst_glib.h"
#include "rtc/gst_tasks.h"
#include "rtc/rtc.h"

namespace ovrix::rtc::gst {

class GstDataChannel final : public DataChannel,
                             public std::enable_shared_from_this<GstDataChannel> {
 public:
  static constexpr std::size_t kBacklog = 4096;

  // Connects the channel's signals; call on the thread that received the
  // channel (before it can deliver anything). `tasks` is the worker's queue.
  static std::shared_ptr<GstDataChannel> Attach(GstWebRTCDataChannel* channel,
                                                std::weak_ptr<TaskQueue> tasks);
  struct Private {};  // Attach is the way to make one
  GstDataChannel(Private, GstWebRTCDataChannel* channel, std::weak_ptr<TaskQueue> tasks);
  ~GstDataChannel() override;

  // Reads the label; on the worker, before the channel reaches the session.
  void ReadLabel();
  // The session has set the handlers it wants; without a message handler,
  // what was kept and what arrives from now on is dropped.
  void Settle();
  // Messages kept for a handler, and messages dropped (ignored or over kBacklog).
  [[nodiscard]] std::size_t Undelivered() const;
  [[nodiscard]] std::uint64_t Dropped() const;

  // DataChannel interface.
  [[nodiscard]] const std::string& Label() const override { return label_; }
  void OnOpen(std::function<void()> handler) override;
  void OnMessage(
      std::function<void(std::span<const std::uint8_t> data, bool text)> handler) override;
  void OnClose(std::function<void()> handler) override;
  [[nodiscard]] std::uint64_t BufferedAmount() const override;
  [[nodiscard]] core::Status Send(std::span<const std::uint8_t> data) override;
  [[nodiscard]] core::Status SendText(std::string_view text) override;
  void Close() override;
  // Whether the channel has finished closing (both sides know).
  [[nodiscard]] bool IsClosed() const;
  // Whether messages can be sent now.
  [[nodiscard]] bool IsOpen() const;

 private:
  struct Message {
    std::vector<std::uint8_t> data;
    bool text = false;
  };

  static void HandleString(GstWebRTCDataChannel*, gchar* text, gpointer user_data);
  static void HandleData(GstWebRTCDataChannel*, GBytes* data, gpointer user_data);
  static void HandleClose(GstWebRTCDataChannel*, gpointer user_data);
  static void HandleError(GstWebRTCDataChannel*, GError* error, gpointer user_data);

  // Any thread: queues an event and asks the worker to deliver.
  void Arrived(Message message);
  void Closed();
  void PostFlush();
  // Worker only: delivers what has a handler, in order.
  void Flush();

  GPtr<GstWebRTCDataChannel> channel_;
  std::weak_ptr<TaskQueue> tasks_;
  std::string label_;
  std::vector<gulong> signal_ids_;

  // mu_ guards the handlers and the undelivered events below.
  mutable std::mutex mu_;
  std::function<void()> on_open_;
  std::function<void(std::span<const std::uint8_t>, bool)> on_message_;
  std::function<void()> on_close_;
  bool open_delivered_ = false;
  std::deque<Message> backlog_;
  std::uint64_t backlog_dropped_ = 0;
  std::uint64_t ignored_ = 0;
  bool settled_ = false;
  bool closed_ = false;
  bool close_delivered_ = false;
};

}  // namespace ovrix::rtc::gst

#endif  // OVRIX_RTC_GST_DATA_CHANNEL_H_
