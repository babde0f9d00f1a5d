/*
 * Moves files between the PC and the technician over a data channel, at most one each way at a
 * time. Text messages carry JSON commands, and binary ones carry the bytes of the current upload.
 * An upload passes from the channel's callback through a bounded chunkQueue to a receiving thread;
 * a download runs on its own thread, from the file dialog through the offer to the sending. Both
 * register a cancel callback, which a closing gate, a closed channel and shutdown() call. The
 * hub's mu_ guards the slots, counters and registry, and an upload's own lock may be taken while
 * it is held.
 */
#include "session/transfers.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <system_error>
#include <thread>
#include <utility>

#include "core/log.h"
#include "core/signal.h"
#include "core/thread.h"
#include "core/timer.h"
#include "session/texts.h"
#include "transfer/os.h"
#include "ui/text.h"

namespace ovrix::session {

using namespace std::chrono_literals;

namespace {

constexpr int kDefaultFiles = 100;
// Compared with the sum of announced sizes, so five files at the 2 GiB named in kTransferTooLarge
// use it up exactly (5 * 2147483648).
constexpr std::int64_t kDefaultBytes = 10737418240;  // 10 GiB
constexpr auto kDefaultIdle = 60s;
constexpr auto kDefaultCooldown = 5s;
constexpr auto kDefaultOfferWait = 120s;
constexpr auto kDefaultDrainWait = 30s;
constexpr auto kDrainEvery = 5ms;
constexpr auto kDefaultClipPoll = 500ms;

// Zero and negative settings both mean "not set": an idleTimeout of 0 becomes 60 s. Callers spell
// out D so that a constant in seconds converts to the clock's duration; deduced from two different
// types, D would not compile.
template <typename D>
D orDefault(D value, D fallback) {
  return value > D::zero() ? value : fallback;
}

}  // namespace

// ---------------------------------------------------------------------------
// chunkQueue

chunkQueue::Push chunkQueue::push(std::span<const std::uint8_t> chunk) {
  {
    std::lock_guard lock(mu_);
    if (write_closed_ || read_closed_) return Push::kClosed;
    // A chunk that brings the total exactly to the limit still fits. A full queue refuses at once,
    // so the channel's message callback never waits here for the disk.
    if (queued_ + chunk.size() > limit_) return Push::kFull;
    if (chunk.empty()) return Push::kOK;
    chunks_.emplace_back(chunk.begin(), chunk.end());
    queued_ += chunk.size();
  }
  cv_.notify_one();
  return Push::kOK;
}

// Without an error this is a normal end: queued chunks stay readable, and Read() returns 0 after
// them. With one, they are dropped and Read() fails at once. The first call decides, so an error
// that comes after a normal end changes nothing.
void chunkQueue::closeWrite(std::optional<core::Error> err) {
  {
    std::lock_guard lock(mu_);
    if (write_closed_) return;
    write_closed_ = true;
    if (err) {
      err_ = std::move(err);
      chunks_.clear();
      queued_ = 0;
      offset_ = 0;
    }
  }
  cv_.notify_all();
}

// For the reading side when it is finished: frees what is queued and makes later push() calls
// return kClosed. An error already set by closeWrite() is kept.
void chunkQueue::closeRead(const core::Error& err) {
  {
    std::lock_guard lock(mu_);
    read_closed_ = true;
    if (!err_) err_ = err;
    chunks_.clear();
    queued_ = 0;
    offset_ = 0;
  }
  cv_.notify_all();
}

core::Result<std::size_t> chunkQueue::Read(std::span<std::uint8_t> buf) {
  if (buf.empty()) return 0;
  std::unique_lock lock(mu_);
  // The stall check of the upload closes the queue when nothing arrives, so
  // this wait ends on its own.
  cv_.wait(lock, [&] { return err_ || !chunks_.empty() || write_closed_; });
  if (err_) return core::Fail(*err_);
  // Fills buf across chunk borders. With chunks of 6 and 8 bytes and a buf of 10, it takes 6,
  // drops that chunk, takes 4 of the next and leaves offset_ at 4 and queued_ at 4. A result of 0
  // for a non-empty buf means the end of the file.
  std::size_t n = 0;
  while (n < buf.size() && !chunks_.empty()) {
    const std::vector<std::uint8_t>& front = chunks_.front();
    const std::size_t take = std::min(buf.size() - n, front.size() - offset_);
    std::memcpy(buf.data() + n, front.data() + offset_, take);
    n += take;
    offset_ += take;
    if (offset_ == front.size()) {
      chunks_.pop_front();
      offset_ = 0;
    }
  }
  queued_ -= n;
  return n;
}

// ---------------------------------------------------------------------------
// One file coming to the PC.

struct xfers::upload : std::enable_shared_from_this<upload> {
  std::string id;
  std::int64_t key = 0;  // in the cancel registry
  std::string name;      // for the indicator
  std::int64_t size = 0;
  // Bytes that chunk() has counted in, before they are queued or stored.
  std::int64_t got = 0;  // under the hub's mu_
  bool done = false;     // under the hub's mu_
  std::shared_ptr<chunkQueue> pipe = std::make_shared<chunkQueue>(kQueueLimit);
  core::Clock::duration idleFor{};
  // Atomic because touch() writes it without mu while the stall check reads it from the timer.
  std::atomic<core::Clock::rep> last{0};  // when a chunk last moved

  std::mutex mu;  // guards the fields below
  bool stopped = false;
  std::string reason;
  // Set when nothing stores the file any more. Like stopped it keeps the stall check from being
  // armed again, but it is not reported as a stop.
  bool halted = false;
  core::Timer idle;

  // The first reason is kept, even an empty one, so an abort followed by a closing gate stays
  // silent. Closing the pipe with an error is what wakes a receiver waiting in Read().
  void stop(const std::string& why) {
    {
      std::lock_guard lock(mu);
      if (!stopped) {
        stopped = true;
        reason = why;
      }
      idle.Stop();
    }
    pipe->closeWrite(ErrTransferStopped);
  }

  // A chunk moved: the stall check starts its period again.
  void touch() { last.store(core::Clock::now().time_since_epoch().count()); }

  // Arms the stall check for the rest of the period, unless stopped or
  // halted. The check looks at when a chunk last moved instead of being
  // re-armed for every chunk.
  void armIdle(core::Clock::duration after) {
    std::lock_guard lock(mu);
    if (stopped || halted) return;
    // With a period of 60 s and the last chunk at 45 s, the check at 60 s finds 15 s of quiet and
    // arms itself for 45 s more, so it stops the upload at 105 s. The weak pointer keeps the
    // timer, a member of the upload, from keeping its own owner alive.
    idle = core::AfterFunc(after, [weak = weak_from_this()] {
      auto self = weak.lock();
      if (!self) return;
      const core::Clock::time_point at{core::Clock::duration(self->last.load())};
      const core::Clock::duration quiet = core::Clock::now() - at;
      if (quiet >= self->idleFor) {
        self->stop(texts::kTransferStalled);
      } else {
        self->armIdle(self->idleFor - quiet);
      }
    });
  }

  void halt() {
    std::lock_guard lock(mu);
    halted = true;
    idle.Stop();
  }

  // Reads both fields under one lock, so the reason belongs to the stop that is reported.
  std::pair<bool, std::string> stopState() {
    std::lock_guard lock(mu);
    return {stopped, reason};
  }
};

// One file going from the PC.
struct xfers::download {
  std::string id;
  std::int64_t key = 0;  // in the cancel registry
  std::stop_source src;
  // Cancels src when the media session's token is cancelled.
  std::optional<std::stop_callback<std::function<void()>>> link;
  core::Signal accepted;
  std::string name;  // under the hub's mu_, once chosen

  std::mutex mu;
  std::string reason;

  // Unlike an upload's, an empty reason can still be replaced by a later one that has words. The
  // reason is stored before the stop is requested, so a thread woken by the stop finds it.
  void stop(const std::string& why) {
    {
      std::lock_guard lock(mu);
      if (reason.empty()) reason = why;
    }
    src.request_stop();
  }
  std::string why() {
    std::lock_guard lock(mu);
    return reason;
  }
};

// ---------------------------------------------------------------------------
// The hub.

xfers::xfers(const Config& cfg, Owner owner)
    : downloads_(cfg.Downloads),
      free_space_(cfg.FreeSpace),
      receive_file_(cfg.ReceiveFile),
      pick_file_(cfg.PickFile),
      session_files_(cfg.sessionFiles > 0 ? cfg.sessionFiles : kDefaultFiles),
      session_bytes_(cfg.sessionBytes > 0 ? cfg.sessionBytes : kDefaultBytes),
      idle_timeout_(orDefault<core::Clock::duration>(cfg.idleTimeout, kDefaultIdle)),
      get_cooldown_(orDefault<core::Clock::duration>(cfg.getCooldown, kDefaultCooldown)),
      offer_wait_(orDefault<core::Clock::duration>(cfg.offerWait, kDefaultOfferWait)),
      drain_wait_(orDefault<core::Clock::duration>(cfg.drainWait, kDefaultDrainWait)),
      clipboard_(cfg.Clipboard),
      clip_poll_(orDefault<core::Clock::duration>(cfg.clipPoll, kDefaultClipPoll)),
      owner_(std::move(owner)) {}

void xfers::attach(const std::shared_ptr<rtc::DataChannel>& channel, bool isClipboard) {
  auto link = std::make_shared<channelLink>(channel);
  {
    std::lock_guard lock(mu_);
    std::shared_ptr<channelLink>& slot = isClipboard ? clip_ : file_;
    if (!slot)
      slot = link;
    else
      link = nullptr;
  }
  // The refused channel gets no handlers, so its closing can't empty the slot or cancel the
  // transfers of the first one.
  if (!link) {
    core::Logf("a second \"{}\" channel was refused", channel->Label());
    channel->Close();
    return;
  }
  // The channel keeps its handlers, so they hold it only weakly.
  const std::weak_ptr<xfers> weak = weak_from_this();
  const std::weak_ptr<channelLink> weak_link = link;
  channel->OnMessage([weak, weak_link, isClipboard](std::span<const std::uint8_t> data, bool text) {
    auto self = weak.lock();
    auto l = weak_link.lock();
    if (!self || !l) return;
    if (isClipboard)
      self->onClip(l, data, text);
    else
      self->onFile(l, data, text);
  });
  channel->OnClose([weak, weak_link, isClipboard] {
    auto self = weak.lock();
    if (!self) return;
    {
      std::lock_guard lock(self->mu_);
      std::shared_ptr<channelLink>& slot = isClipboard ? self->clip_ : self->file_;
      // Empties the slot only if it still holds this channel's link.
      if (slot && slot == weak_link.lock()) slot = nullptr;
    }
    // The channel that would carry a message is gone, so the transfers are stopped with an empty
    // reason, which sends none.
    if (!isClipboard) self->cancelAll("");
  });
}

void xfers::say(const std::shared_ptr<transfer::Link>& link, protocol::Transfer t) {
  if (!link) return;
  if (core::Status sent = link->SendText(protocol::ToJSON(t)); !sent) {
    core::Logf("transfer send: {}", sent.error());
  }
}

void xfers::setGate(bool open, const std::string& reason, std::uint64_t seq) {
  {
    std::lock_guard lock(mu_);
    // Calls can arrive out of order: after number 5, a late 4 is dropped, so an old "open" can't
    // undo a newer "closed".
    if (seq < gate_seq_) return;
    gate_seq_ = seq;
    if (shut_) open = false;
    gate_.store(open);
  }
  if (!open) {
    cancelAll(reason);
  } else if (clipboard_) {
    // What was copied before the gate opened is never sent.
    queueClip({.baseline = clipboard_->Seq()});
  }
}

// The caller holds mu_. The gate also changes under mu_, so a transfer either sees it closed here
// and is refused, or is in the registry before cancelAll() copies it; none slips between the two.
std::optional<std::int64_t> xfers::registerLocked(cancelFn cancel) {
  if (!gate_.load()) return std::nullopt;
  const std::int64_t key = ++next_id_;
  cancels_.emplace(key, std::move(cancel));
  return key;
}

void xfers::unregister(std::int64_t key) {
  std::lock_guard lock(mu_);
  cancels_.erase(key);
}

// Calls the callbacks on a copy, after mu_ is released, because a stop takes other locks and can
// run stop callbacks on this thread. Entries stay in the registry until their transfer removes
// them, and the copy keeps a transfer that ends meanwhile alive.
void xfers::cancelAll(const std::string& reason) {
  std::vector<cancelFn> all;
  {
    std::lock_guard lock(mu_);
    for (const auto& [key, cancel] : cancels_)
      all.push_back(cancel);
  }
  for (const cancelFn& cancel : all)
    cancel(reason);
}

void xfers::notify() {
  if (owner_.notify) owner_.notify();
}

std::string xfers::status() {
  std::lock_guard lock(mu_);
  std::string line;
  // A download has no name until a file is chosen, so an open dialog doesn't show here. With both
  // directions busy the line reads "Sending a.pdf and Receiving b.zip".
  if (down_ && !down_->name.empty()) line = "Sending " + down_->name;
  if (up_) {
    if (!line.empty()) line += " and ";
    line += "Receiving " + up_->name;
  }
  return line;
}

bool xfers::busyForTest() {
  std::lock_guard lock(mu_);
  return up_ || down_;
}

void xfers::onFile(const std::shared_ptr<channelLink>& link, std::span<const std::uint8_t> data,
                   bool text) {
  // Chunks carry no ID; they belong to whichever upload is in up_. Text that doesn't parse, or has
  // another type than those below, is ignored without a reply.
  if (!text) {
    chunk(data);
    return;
  }
  core::Result<protocol::Transfer> t = protocol::ParseTransfer(
      std::string_view(reinterpret_cast<const char*>(data.data()), data.size()));
  if (!t) return;
  if (t->T == "put")
    put(link, *t);
  else if (t->T == "get")
    get(link, *t);
  else if (t->T == "abort")
    abort(t->ID);
  else if (t->T == "accept")
    accept(t->ID);
}

// ---------------------------------------------------------------------------
// Receiving.

void xfers::put(const std::shared_ptr<channelLink>& link, const protocol::Transfer& t) {
  auto refuse = [&](std::string msg) {
    say(link, {.T = "err", .ID = t.ID, .Msg = std::move(msg)});
  };
  if (!gate_.load()) return refuse(texts::kTransferNotReady);
  if (!downloads_) return refuse(texts::kCannotReceive);
  core::Result<std::string> safe = transfer::SafeName(t.Name);
  if (!safe) return refuse(safe.error().Message() + ".");
  if (core::Status ok = transfer::CheckHeader(t.Name, t.Size, t.SHA256); !ok) {
    if (core::Is(ok.error(), transfer::ErrTooLarge)) return refuse(texts::kTransferTooLarge);
    return refuse(ok.error().Message() + ".");
  }
  core::Result<std::string> folder = downloads_();
  if (!folder) {
    core::Logf("downloads folder: {}", folder.error());
    if (core::Is(folder.error(), transfer::ErrNobodySignedIn)) {
      return refuse(transfer::ErrNobodySignedIn.Message());
    }
    return refuse(texts::kNoDownloadsFolder);
  }
  if (free_space_) {
    core::Result<std::uint64_t> free = free_space_(*folder);
    if (!free) core::Logf("free space: {}", free.error());
    // kSpareSpace is kept free on top of the file itself, and an amount that can't be read counts
    // as too little.
    if (!free || *free < static_cast<std::uint64_t>(t.Size) + kSpareSpace) {
      return refuse(texts::kNoFreeSpace);
    }
  }

  auto up = std::make_shared<upload>();
  up->id = t.ID;
  up->name = ui::CleanName(*safe);
  up->size = t.Size;
  up->idleFor = idle_timeout_;
  {
    std::lock_guard lock(mu_);
    // The folder and space lookups ran without the lock, so the gate is checked again. Refusing
    // with mu_ held works because say() doesn't take it.
    if (!gate_.load()) return refuse(texts::kTransferNotReady);
    if (up_) return refuse(texts::kUploadBusy);
    // With the default of 100 files the hundredth is accepted and the next refused. The count and
    // the announced size are charged on acceptance and not given back if the transfer fails.
    if (files_ + 1 > session_files_ || bytes_ + t.Size > session_bytes_) {
      return refuse(texts::kSessionLimit);
    }
    const std::optional<std::int64_t> key =
        registerLocked([up](const std::string& reason) { up->stop(reason); });
    if (!key) return refuse(texts::kTransferNotReady);
    up->key = *key;
    up_ = up;
    ++files_;
    bytes_ += t.Size;
    // Counts uploads whose thread has not finished, which lasts longer than up_: receive() clears
    // the slot first and still has a reply to send. shutdown() waits for this count.
    ++uploads_;
    // Must come before the check is armed: last starts at 0, which the check would read as a very
    // long silence.
    up->touch();
    up->armIdle(up->idleFor);
    if (t.Size == 0) up->done = true;
  }
  // Sent after up_ is set, so a chunk sent in answer finds its upload. Chunks that arrive before
  // the thread reads wait in the pipe.
  say(link, {.T = "ready", .ID = t.ID});
  const transfer::Header header{.Name = t.Name, .Size = t.Size, .SHA256 = t.SHA256};
  try {
    core::Go([self = shared_from_this(), link, up, folder = *folder, header] {
      self->receive(link, up, folder, header);
    });
  } catch (const std::system_error& e) {
    core::Logf("receiving a file: {}", e.what());
    up->stop(texts::kTransferFailed);
    // Undoes the registration by hand, since receive() will not run. The registry is erased
    // directly because unregister() takes mu_ itself, and uploads_ has to drop or shutdown() would
    // wait for a thread that doesn't exist.
    up->halt();
    {
      std::lock_guard lock(mu_);
      if (up_ == up) up_ = nullptr;
      cancels_.erase(up->key);
      --uploads_;
    }
    uploads_cv_.notify_all();
    say(link, {.T = "err", .ID = t.ID, .Msg = texts::kTransferFailed});
    return;
  }
  notify();
  // An empty file has no last chunk to close the pipe, so it is closed here and the receiver reads
  // the end at once.
  if (t.Size == 0) up->pipe->closeWrite(std::nullopt);
}

void xfers::receive(const std::shared_ptr<channelLink>& link, const std::shared_ptr<upload>& up,
                    const std::string& folder, const transfer::Header& header) {
  core::Result<std::string> stored = receive_file_
                                         ? receive_file_(folder, header, *up->pipe)
                                         : transfer::ReceiveToDir(folder, header, *up->pipe);
  up->halt();
  up->pipe->closeRead(ErrTransferStopped);
  {
    std::lock_guard lock(mu_);
    // The slot is freed before the reply below, so a viewer that answers "done" with its next
    // "put" is not told that an upload is busy.
    if (up_ == up) up_ = nullptr;
  }
  unregister(up->key);

  if (stored) {
    say(link, {.T = "done", .ID = up->id, .Name = std::string(transfer::os::BaseName(*stored))});
  } else {
    // A stop explains the storing error, so its reason is sent in place of the error. An empty
    // reason, as after an abort, sends nothing.
    const auto [was_stopped, reason] = up->stopState();
    if (!was_stopped) {
      core::Logf("receiving a file: {}", stored.error());
      say(link, {.T = "err", .ID = up->id, .Msg = transfer::FriendlyError(stored.error())});
    } else if (!reason.empty()) {
      say(link, {.T = "err", .ID = up->id, .Msg = reason});
    }
  }
  notify();
  {
    std::lock_guard lock(mu_);
    --uploads_;
  }
  uploads_cv_.notify_all();
}

void xfers::chunk(std::span<const std::uint8_t> data) {
  if (!gate_.load()) return;
  std::shared_ptr<upload> up;
  bool over = false;
  bool done = false;
  {
    std::lock_guard lock(mu_);
    if (!up_ || up_->done) return;
    up = up_;
    const std::int64_t got = up->got + static_cast<std::int64_t>(data.size());
    // For a size of 100 with 60 counted, a chunk of 40 completes the file and one of 41 stops it
    // before any of that chunk is queued.
    over = got > up->size;
    if (!over) {
      up->got = got;
      up->done = done = got == up->size;
    }
  }
  if (over) {
    up->stop(texts::kTransferTooBig);
    return;
  }
  up->touch();
  switch (up->pipe->push(data)) {
    case chunkQueue::Push::kOK:
      break;
    // The upload was stopped or its receiver has returned; receive() does the reporting.
    case chunkQueue::Push::kClosed:
      return;
    case chunkQueue::Push::kFull:
      up->stop(texts::kTransferTooFast);
      return;
  }
  if (done) up->pipe->closeWrite(std::nullopt);
}

void xfers::abort(const std::string& id) {
  std::shared_ptr<upload> up;
  std::shared_ptr<download> down;
  {
    std::lock_guard lock(mu_);
    up = up_;
    down = down_;
  }
  // The ID has to match, so a late abort for an earlier transfer leaves the current one alone. The
  // empty reason means the viewer gets no "err" for what it asked for.
  if (up && up->id == id) up->stop("");
  if (down && down->id == id) down->stop("");
}

void xfers::accept(const std::string& id) {
  std::shared_ptr<download> down;
  {
    std::lock_guard lock(mu_);
    down = down_;
  }
  if (down && down->id == id) down->accepted.Set();
}

// ---------------------------------------------------------------------------
// Sending.

void xfers::get(const std::shared_ptr<channelLink>& link, const protocol::Transfer& t) {
  auto refuse = [&](std::string msg) {
    say(link, {.T = "err", .ID = t.ID, .Msg = std::move(msg)});
  };
  if (!gate_.load()) return refuse(texts::kTransferNotReady);
  if (!pick_file_) return refuse(texts::kCannotSend);
  auto down = std::make_shared<download>();
  down->id = t.ID;
  {
    std::lock_guard lock(mu_);
    if (!gate_.load()) return refuse(texts::kTransferNotReady);
    if (down_) return refuse(texts::kDownloadBusy);
    if (core::Clock::now() < no_get_) return refuse(texts::kJustSaidNo);
    const std::optional<std::int64_t> key =
        registerLocked([down](const std::string& reason) { down->stop(reason); });
    if (!key) return refuse(texts::kTransferNotReady);
    down->key = *key;
    down_ = down;
  }
  // Runs at once if the token is already cancelled. The raw pointer holds because link is a member
  // of the download, declared after src: it is destroyed first, and its destructor waits for a
  // callback running on another thread.
  down->link.emplace(owner_.token, [down_ptr = down.get()] { down_ptr->src.request_stop(); });
  if (owner_.setPick) owner_.setPick(true);
  say(link, {.T = "picking", .ID = t.ID});
  try {
    core::Go([self = shared_from_this(), link, down] { self->runDownload(link, down); });
  } catch (const std::system_error& e) {
    core::Logf("sending a file: {}", e.what());
    if (owner_.setPick) owner_.setPick(false);
    say(link, {.T = "err", .ID = t.ID, .Msg = texts::kTransferFailed});
    endDownload(down);
  }
}

bool xfers::stopped(const download& down) const {
  return down.src.stop_requested() || !gate_.load();
}

void xfers::runDownload(const std::shared_ptr<channelLink>& link,
                        const std::shared_ptr<download>& down) {
  // Every way out: "err" with the stop reason when stopped, or msg. The
  // download has ended before the viewer hears of it, so that a request
  // sent at once on that news meets the cooldown, not this download.
  auto finish = [&](std::string msg) {
    // Has to come before endDownload(), which requests a stop itself and would make each ending
    // look stopped. A stop replaces msg, and with an empty reason nothing is sent.
    if (stopped(*down)) msg = down->why();
    endDownload(down);
    if (!msg.empty()) say(link, {.T = "err", .ID = down->id, .Msg = std::move(msg)});
  };
  // A stop can come before this thread runs; then no dialog opens, but the setPick(true) from
  // get() still has to be taken back.
  if (stopped(*down)) {
    if (owner_.setPick) owner_.setPick(false);
    return finish("");
  }
  core::Result<std::string> path = pick_file_(down->src.get_token(), owner_.technician);
  if (owner_.setPick) owner_.setPick(false);
  // Checked before the result, so a dialog that a stop closed counts neither as a failure nor as a
  // "no" that starts the cooldown.
  if (stopped(*down)) return finish("");
  if (!path) {
    core::Logf("file dialog: {}", path.error());
    return finish(texts::kDialogFailed);
  }
  if (path->empty()) {
    {
      std::lock_guard lock(mu_);
      no_get_ = core::Clock::now() + get_cooldown_;
    }
    return finish(texts::kNothingChosen);
  }
  {
    std::lock_guard lock(mu_);
    down->name = ui::CleanName(std::string(transfer::os::BaseName(*path)));
  }
  notify();

  core::Result<transfer::Outgoing> file = transfer::OpenForSend(down->src.get_token(), *path);
  if (!file) return finish(stopped(*down) ? "" : transfer::FriendlyError(file.error()));
  if (stopped(*down)) return finish("");
  say(link, {.T = "file",
             .ID = down->id,
             .Name = file->name,
             .Size = file->size,
             .SHA256 = file->sha256});

  const core::Status accepted =
      down->accepted.Wait(down->src.get_token(), core::DeadlineAfter(offer_wait_));
  if (!accepted && core::Is(accepted.error(), core::ErrTimeout) && !stopped(*down)) {
    return finish(texts::kNotAccepted);
  }
  if (stopped(*down)) return finish("");

  if (core::Status sent =
          transfer::SendStream(down->src.get_token(), *link, *file->file, file->size);
      !sent) {
    if (stopped(*down)) return finish("");
    core::Logf("sending a file: {}", sent.error());
    return finish(transfer::FriendlyError(sent.error()));
  }
  // Data handed to the channel may still be waiting in its buffer. The download stays registered
  // until that is empty, so it still shows in status() and can be aborted, but for no longer than
  // drain_wait_.
  const core::Deadline until = core::DeadlineAfter(drain_wait_);
  while (link->BufferedAmount() > 0 && !down->src.stop_requested() && core::Clock::now() < until) {
    std::this_thread::sleep_for(kDrainEvery);
  }
  endDownload(down);
}

// Each way out of a download ends here. The slot is cleared only if it still holds this one, and
// the stop request ends whatever still watches its token.
void xfers::endDownload(const std::shared_ptr<download>& down) {
  down->src.request_stop();
  {
    std::lock_guard lock(mu_);
    if (down_ == down) down_ = nullptr;
  }
  unregister(down->key);
  notify();
}

// ---------------------------------------------------------------------------

void xfers::shutdown() {
  {
    std::lock_guard lock(mu_);
    // Makes the closing final: setGate() turns a later "open" into "closed" while this is set.
    shut_ = true;
    gate_.store(false);
    clip_jobs_.clear();
  }
  clip_cv_.notify_all();
  cancelAll("");
  std::unique_lock lock(mu_);
  // Waiting releases mu_, which receive() needs in order to finish. After the limit shutdown()
  // returns anyway; a slow thread holds its own shared pointer to the hub, so the hub outlives it.
  // Downloads are told to stop but not waited for.
  if (!uploads_cv_.wait_for(lock, kShutdownLimit, [this] { return uploads_ == 0; })) {
    lock.unlock();
    core::Logf("a file transfer is slow to stop");
  }
}

}  // namespace ovrix::session
