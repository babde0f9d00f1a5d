// Clipboard text both ways on the "clipboard" channel: a "text" record with
// the size in bytes, then the bytes in binary pieces; "err" with a sentence
// from the agent. Everything that touches the PC's clipboard runs on the
// hub's clipboard thread, never on the connection's thread: setting it may
// wait for another program that holds it.
#include <algorithm>
#include <cstring>
#include <utility>

#include "core/log.h"
#include "core/thread.h"
#include "session/texts.h"
#include "session/transfers.h"

namespace ovrix::session {

namespace {

// The bytes of one text, as a reader for the chunked sender.
class textReader final : public transfer::Reader {
 public:
  explicit textReader(std::string_view text) : rest_(text) {}
  core::Result<std::size_t> Read(std::span<std::uint8_t> buf) override {
    const std::size_t n = std::min(buf.size(), rest_.size());
    std::memcpy(buf.data(), rest_.data(), n);
    rest_.remove_prefix(n);
    return n;
  }

 private:
  std::string_view rest_;
};

// text with every CR LF as LF, as a clipboard that keeps CR LF gives it back.
std::string lineEnds(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    out += text[i];
  }
  return out;
}

}  // namespace

void xfers::clipErr(std::string msg) {
  std::shared_ptr<channelLink> link;
  {
    std::lock_guard lock(mu_);
    link = clip_;
  }
  say(link, {.T = "err", .Msg = std::move(msg)});
}

void xfers::onClip(const std::shared_ptr<channelLink>& link, std::span<const std::uint8_t> data,
                   bool text) {
  if (!text) {
    clipChunk(data);
    return;
  }
  core::Result<protocol::Transfer> t = protocol::ParseTransfer(
      std::string_view(reinterpret_cast<const char*>(data.data()), data.size()));
  if (!t || t->T != "text") return;
  {
    std::lock_guard lock(mu_);
    clip_rx_.reset();  // a new text replaces one still coming
  }
  auto refuse = [&](std::string msg) { say(link, {.T = "err", .Msg = std::move(msg)}); };
  if (!gate_.load()) return refuse(texts::kTransferNotReady);
  if (!clipboard_) return refuse(texts::kNoClipboard);
  // Compared as unsigned: a negative size is over the limit too.
  if (static_cast<std::uint64_t>(t->Size) > transfer::kClipboardLimit) {
    const std::uint64_t shown = std::min(static_cast<std::uint64_t>(t->Size),
                                         static_cast<std::uint64_t>(transfer::kClipboardShownCap));
    return refuse(transfer::LimitError(static_cast<std::int64_t>(shown)).Message());
  }
  if (t->Size == 0) return queueClip({.set = std::string()});
  clipRx rx{.want = t->Size};
  rx.buf.reserve(static_cast<std::size_t>(t->Size));
  std::lock_guard lock(mu_);
  clip_rx_ = std::move(rx);
}

void xfers::clipChunk(std::span<const std::uint8_t> data) {
  std::vector<std::uint8_t> whole;
  bool too_long = false;
  {
    std::lock_guard lock(mu_);
    if (!clip_rx_ || !gate_.load()) {
      clip_rx_.reset();
      return;
    }
    too_long = clip_rx_->buf.size() + data.size() > static_cast<std::size_t>(clip_rx_->want);
    if (too_long) {
      clip_rx_.reset();
    } else {
      clip_rx_->buf.insert(clip_rx_->buf.end(), data.begin(), data.end());
      if (clip_rx_->buf.size() < static_cast<std::size_t>(clip_rx_->want)) return;
      whole = std::move(clip_rx_->buf);
      clip_rx_.reset();
    }
  }
  if (too_long) return clipErr(texts::kClipTooLong);
  core::Result<std::string> text = transfer::DecodeClipboard(whole);
  if (!text) return clipErr("The text could not be used: " + text.error().Message() + ".");
  queueClip({.set = std::move(*text)});
}

void xfers::queueClip(clipJob job) {
  {
    std::lock_guard lock(mu_);
    if (shut_) return;
    clip_jobs_.push_back(std::move(job));
  }
  clip_cv_.notify_all();
}

void xfers::startClipboard() {
  if (!clipboard_) return;
  {
    std::lock_guard lock(mu_);
    if (clip_started_ || shut_) return;
    clip_started_ = true;
  }
  {
    // What is on the clipboard now is not sent.
    const std::uint32_t seq = clipboard_->Seq();
    std::lock_guard lock(clip_mu_);
    last_seq_ = seq;
  }
  try {
    core::Go([self = shared_from_this()] { self->clipLoop(self->owner_.token); });
  } catch (const std::system_error& e) {
    core::Logf("clipboard: {}", e.what());
  }
}

void xfers::clipLoop(std::stop_token token) {
  const std::stop_callback wake(token, [this] {
    // Taking the lock orders the wake-up after a waiter's check.
    { std::lock_guard lock(mu_); }
    clip_cv_.notify_all();
  });
  core::Deadline next_poll = core::DeadlineAfter(clip_poll_);
  while (!token.stop_requested()) {
    std::optional<clipJob> job;
    {
      std::unique_lock lock(mu_);
      clip_cv_.wait_until(lock, next_poll,
                          [&] { return token.stop_requested() || shut_ || !clip_jobs_.empty(); });
      if (token.stop_requested() || shut_) return;
      if (!clip_jobs_.empty()) {
        job = std::move(clip_jobs_.front());
        clip_jobs_.pop_front();
      }
    }
    if (!job) {
      pollClipboard();
      next_poll = core::DeadlineAfter(clip_poll_);
    } else if (job->baseline) {
      std::lock_guard lock(clip_mu_);
      last_seq_ = *job->baseline;
    } else if (job->set) {
      setClipboard(*job->set);
    }
  }
}

void xfers::setClipboard(const std::string& text) {
  core::Status set;
  {
    std::lock_guard lock(clip_mu_);
    // The count is taken before the change, not after: another program
    // that copies between the two would otherwise pass for this change and
    // its text would never be sent. This change itself is then seen by the
    // next poll, which finds the same text (or none, where the clipboard
    // does not read its own) and sends nothing.
    const std::uint32_t before = clipboard_->Seq();
    set = clipboard_->SetText(text);
    if (set) {
      last_seq_ = before;
      echo_ = lineEnds(text);
    }
  }
  if (!set) {
    core::Logf("setting the clipboard: {}", set.error());
    clipErr(texts::kClipNotSet);
  }
}

void xfers::pollClipboard() {
  std::string text;
  {
    std::unique_lock lock(clip_mu_);
    const std::uint32_t seq = clipboard_->Seq();
    if (!gate_.load()) {
      last_seq_ = seq;  // what is copied while the gate is closed is never sent
      return;
    }
    if (seq == last_seq_) return;
    core::Result<std::string> got = clipboard_->GetText();
    if (!got) {
      if (!transfer::LimitSize(got.error())) return;  // tried again at the next poll
      last_seq_ = seq;
      lock.unlock();
      clipErr("Text copied on the PC: " + got.error().Message());
      return;
    }
    last_seq_ = seq;
    // A change that only brings back the text the viewer sent is no copy.
    const bool echo = echo_ && *echo_ == lineEnds(*got);
    echo_.reset();
    if (echo) return;
    text = std::move(*got);
  }
  if (!text.empty()) sendClipboard(text);
}

void xfers::sendClipboard(const std::string& text) {
  std::shared_ptr<channelLink> link;
  {
    std::lock_guard lock(mu_);
    link = clip_;
  }
  if (!link) return;
  core::Result<std::string> bytes = transfer::EncodeClipboard(text);
  if (!bytes) return clipErr("Text copied on the PC: " + bytes.error().Message());

  // Closing the gate or ending the media session stops the send. The hub
  // may call the cancel function after this send has ended: it holds a share.
  const auto src = std::make_shared<std::stop_source>();
  const std::stop_callback follow(owner_.token, [src] { src->request_stop(); });
  std::optional<std::int64_t> key;
  {
    std::lock_guard lock(mu_);
    key = registerLocked([src](const std::string&) { src->request_stop(); });
  }
  if (!key) return;
  {
    std::lock_guard sending(clip_send_);
    say(link, {.T = "text", .Size = static_cast<std::int64_t>(bytes->size())});
    textReader reader(*bytes);
    if (core::Status sent = transfer::SendStream(src->get_token(), *link, reader,
                                                 static_cast<std::int64_t>(bytes->size()));
        !sent && !src->stop_requested()) {
      core::Logf("sending the clipboard: {}", sent.error());
    }
  }
  unregister(*key);
  src->request_stop();
}

}  // namespace ovrix::session
