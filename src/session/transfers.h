// The transfer hub of one media session: the viewer's "file" and
// "clipboard" data channels, the gate that says whether transfers may run,
// the transfers in flight with their cancel functions, and the session's
// limits. Over the "file" channel it receives files into the Downloads
// folder ("put") and sends a file the person at the PC chooses ("get").
//
// Threads: the connection's callback thread delivers messages (onFile and
// what it calls) and must never wait on a disk or a person, so received
// bytes go to the receiving thread through a bounded queue; one receiving
// thread per upload, one sending thread per download; setGate and shutdown
// come from the media session; the stall check from the timer service. mu_
// guards the hub's state; each upload and download has a lock of its own
// for its stop state. No lock is held while a hook, a channel or a cancel
// function is called.
#ifndef OVRIX_SESSION_TRANSFERS_H_
#define OVRIX_SESSION_TRANSFERS_H_

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "core/cancel.h"
#include "core/error.h"
#include "protocol/protocol.h"
#include "rtc/rtc.h"
#include "session/session.h"
#include "transfer/clipboard.h"
#include "transfer/files.h"

namespace ovrix::session {

// The receiving end of a stopped upload fails with this.
inline const core::Error& ErrTransferStopped = core::Sentinel("transfer stopped");

// Received bytes on their way from the channel's thread to the receiving
// thread. Pushing never waits: a chunk that would take the queue past its
// limit is refused, and the upload fails with a clear sentence instead of
// holding the connection's thread behind a slow disk.
class chunkQueue final : public transfer::Reader {
 public:
  enum class Push { kOK, kClosed, kFull };

  explicit chunkQueue(std::size_t limit) : limit_(limit) {}

  Push push(std::span<const std::uint8_t> chunk);
  // The sender's end: nullopt is the end of the data once the queued bytes
  // are read; an error is what the next Read returns, queued bytes dropped.
  void closeWrite(std::optional<core::Error> err);
  // The reader's end: later pushes fail at once; queued bytes are dropped.
  void closeRead(const core::Error& err);
  // Waits for bytes; 0 at the end of the data.
  [[nodiscard]] core::Result<std::size_t> Read(std::span<std::uint8_t> buf) override;

 private:
  const std::size_t limit_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::vector<std::uint8_t>> chunks_;
  std::size_t offset_ = 0;  // bytes of chunks_.front() already read
  std::size_t queued_ = 0;
  bool write_closed_ = false;
  bool read_closed_ = false;
  std::optional<core::Error> err_;
};

// A data channel as the storage layer sees it.
class channelLink final : public transfer::Link {
 public:
  explicit channelLink(std::shared_ptr<rtc::DataChannel> channel) : channel_(std::move(channel)) {}
  [[nodiscard]] std::uint64_t BufferedAmount() const override { return channel_->BufferedAmount(); }
  [[nodiscard]] core::Status Send(std::span<const std::uint8_t> data) override {
    return channel_->Send(data);
  }
  [[nodiscard]] core::Status SendText(std::string_view text) override {
    return channel_->SendText(text);
  }
  [[nodiscard]] const std::shared_ptr<rtc::DataChannel>& channel() const { return channel_; }

 private:
  const std::shared_ptr<rtc::DataChannel> channel_;
};

class xfers : public std::enable_shared_from_this<xfers> {
 public:
  // What the hub needs of its media session. The functions hold no share of
  // it, so the hub and its threads never keep a media session alive.
  struct Owner {
    std::string technician;
    std::stop_token token;              // the media session's
    std::function<void(bool)> setPick;  // input held while the file dialog is open
    std::function<void()> notify;       // the transfer line changed
  };

  // Received bytes waiting for the disk, at most.
  static constexpr std::size_t kQueueLimit = 8 * 1024 * 1024;
  static constexpr auto kShutdownLimit = std::chrono::seconds(3);
  static constexpr std::uint64_t kSpareSpace = 1073741824;  // 1 GiB left free

  xfers(const Config& cfg, Owner owner);
  xfers(const xfers&) = delete;
  xfers& operator=(const xfers&) = delete;

  // A data channel labelled "file" or "clipboard" arrived; call before it
  // can deliver anything (it sets the channel's handlers).
  void attach(const std::shared_ptr<rtc::DataChannel>& channel, bool isClipboard);
  // Opens or closes the gate; closing stops every transfer with reason.
  // seq orders the calls of racing threads: an older one changes nothing.
  void setGate(bool open, const std::string& reason, std::uint64_t seq);
  // The media session is closing: stops everything and waits a bounded
  // time for the receiving threads.
  void shutdown();

  // One message of the "file" channel, on the channel's thread.
  void onFile(const std::shared_ptr<channelLink>& link, std::span<const std::uint8_t> data,
              bool text);
  // One message of the "clipboard" channel, on the channel's thread.
  void onClip(const std::shared_ptr<channelLink>& link, std::span<const std::uint8_t> data,
              bool text);
  // The media session went live: from now until its token ends, text copied
  // on the PC goes to the viewer, and text from the viewer is put on the
  // PC's clipboard, on a thread of the hub's own.
  void startClipboard();

  // The transfer line for the indicator: "Sending NAME", "Receiving NAME",
  // both joined by " and ", or empty.
  [[nodiscard]] std::string status();

  [[nodiscard]] bool gateOpen() const { return gate_.load(); }
  // For tests: whether a file is being received, chosen or sent.
  [[nodiscard]] bool busyForTest();

 private:
  struct upload;
  struct download;
  using cancelFn = std::function<void(const std::string&)>;

  // Sends one record on link; a null link does nothing.
  static void say(const std::shared_ptr<transfer::Link>& link, protocol::Transfer t);
  // Registers cancel while the gate is open; mu_ must be held.
  [[nodiscard]] std::optional<std::int64_t> registerLocked(cancelFn cancel);
  void unregister(std::int64_t key);
  void cancelAll(const std::string& reason);
  void notify();

  void put(const std::shared_ptr<channelLink>& link, const protocol::Transfer& t);
  void chunk(std::span<const std::uint8_t> data);
  void receive(const std::shared_ptr<channelLink>& link, const std::shared_ptr<upload>& up,
               const std::string& folder, const transfer::Header& header);
  void abort(const std::string& id);
  void accept(const std::string& id);
  void get(const std::shared_ptr<channelLink>& link, const protocol::Transfer& t);
  void runDownload(const std::shared_ptr<channelLink>& link, const std::shared_ptr<download>& down);
  [[nodiscard]] bool stopped(const download& down) const;
  void endDownload(const std::shared_ptr<download>& down);

  // Clipboard (clipboard.cpp). The clipboard thread polls the PC's
  // clipboard and applies what the other threads hand it, in order.
  struct clipRx {
    std::int64_t want = 0;
    std::vector<std::uint8_t> buf;
  };
  struct clipJob {
    std::optional<std::string> set;         // a text from the viewer
    std::optional<std::uint32_t> baseline;  // the gate opened at this count
  };
  void clipChunk(std::span<const std::uint8_t> data);
  void clipErr(std::string msg);
  void queueClip(clipJob job);
  void clipLoop(std::stop_token token);
  void setClipboard(const std::string& text);
  void pollClipboard();
  void sendClipboard(const std::string& text);

  // Copies of the session's settings, defaults filled in.
  const std::function<core::Result<std::string>()> downloads_;
  const std::function<core::Result<std::uint64_t>(const std::string&)> free_space_;
  const ReceiveFileFn receive_file_;
  const std::function<core::Result<std::string>(std::stop_token, const std::string&)> pick_file_;
  const int session_files_;
  const std::int64_t session_bytes_;
  const core::Clock::duration idle_timeout_;
  const core::Clock::duration get_cooldown_;
  const core::Clock::duration offer_wait_;
  const core::Clock::duration drain_wait_;
  const std::shared_ptr<transfer::Clipboard> clipboard_;
  const core::Clock::duration clip_poll_;
  const Owner owner_;

  std::atomic<bool> gate_{false};

  std::mutex mu_;  // guards the fields below
  std::condition_variable uploads_cv_;
  std::uint64_t gate_seq_ = 0;
  bool shut_ = false;
  std::shared_ptr<channelLink> file_;
  std::shared_ptr<channelLink> clip_;
  std::shared_ptr<upload> up_;
  std::shared_ptr<download> down_;
  std::map<std::int64_t, cancelFn> cancels_;
  std::int64_t next_id_ = 0;
  int uploads_ = 0;  // receiving threads still running
  int files_ = 0;
  std::int64_t bytes_ = 0;
  core::Clock::time_point no_get_{};
  std::optional<clipRx> clip_rx_;
  bool clip_started_ = false;
  std::deque<clipJob> clip_jobs_;  // for the clipboard thread
  std::condition_variable clip_cv_;

  std::mutex clip_mu_;  // serialises the use of the clipboard; guards the fields below
  std::uint32_t last_seq_ = 0;
  // The text last put on the clipboard for the viewer (CR LF as LF), until
  // the next change: a change that only brings it back is not sent back.
  std::optional<std::string> echo_;

  std::mutex clip_send_;  // one clipboard text is sent at a time
};

}  // namespace ovrix::session

#endif  // OVRIX_SESSION_TRANSFERS_H_
