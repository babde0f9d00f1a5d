#include "transfer/clipboard_x11.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "capture/display_x11.h"
#include "capture/xlib_x11.h"
#include "core/text.h"
#include "core/thread.h"

namespace ovrix::transfer {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// How long the owner may take over each step of a read (the answer to a
// conversion, each piece of an INCR transfer), and over the whole read.
constexpr milliseconds kStepLimit{1000};
constexpr milliseconds kReadLimit{3000};
// How long a caller waits for the X thread: longer than any read.
constexpr milliseconds kCallLimit{5000};
// An INCR transfer to a requestor that stops taking pieces is dropped after
// this long.
constexpr milliseconds kSendIdleLimit{5000};
// The size of each INCR piece we serve.
constexpr std::size_t kSendPiece = 262144;
// Requests waiting for the X thread; callers come one at a time, so more
// than a few means the thread is stuck.
constexpr std::size_t kMaxWaiting = 8;

struct Request {
  bool set = false;
  std::string text;
  std::promise<core::Result<std::string>> done;
};

// What the callers and the X thread share.
struct Shared {
  std::atomic<std::uint32_t> seq{0};
  int wake = -1;  // eventfd; the X thread polls it beside the connection

  std::mutex mu;  // guards waiting
  std::deque<std::shared_ptr<Request>> waiting;

  ~Shared() {
    if (wake >= 0) close(wake);
  }
  void Wake() const {
    const std::uint64_t one = 1;
    (void)!write(wake, &one, sizeof one);
  }
};

struct XFree_ {
  void operator()(unsigned char* p) const {
    if (p != nullptr) XFree(p);
  }
};
using XData = std::unique_ptr<unsigned char, XFree_>;

// Each byte of Latin-1 as its character.
std::string latin1ToUTF8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (const char c : bytes)
    core::AppendRune(out, static_cast<unsigned char>(c));
  return out;
}

// Characters above U+00FF become "?", and bytes that are not UTF-8 too.
std::string utf8ToLatin1(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t pos = 0; pos < text.size();) {
    const core::DecodedRune d = core::DecodeRune(text, pos);
    pos += d.size;
    const bool bad = d.rune == core::kReplacementChar && d.size == 1;
    out.push_back(!bad && d.rune <= 0xFF ? static_cast<char>(d.rune) : '?');
  }
  return out;
}

// The text up to its first 0 byte, each invalid byte as U+FFFD.
std::string cleanText(std::string_view bytes) {
  bytes = bytes.substr(0, bytes.find('\0'));
  if (core::ValidUTF8(bytes)) return std::string(bytes);
  std::string out;
  out.reserve(bytes.size() + 16);
  for (std::size_t pos = 0; pos < bytes.size();) {
    const core::DecodedRune d = core::DecodeRune(bytes, pos);
    core::AppendRune(out, d.rune);
    pos += d.size;
  }
  return out;
}

core::Result<std::string> withinLimit(std::string text) {
  if (text.size() > kClipboardLimit) {
    return core::Fail(LimitError(static_cast<std::int64_t>(text.size())));
  }
  return text;
}

// The X side: the connection, its windows and the selection we own. Made on
// the opening thread, then used and destroyed only by the X thread.
class XSide {
 public:
  XSide(capture::Connection conn, std::shared_ptr<Shared> shared)
      : conn_(std::move(conn)), d_(conn_.Get()), shared_(std::move(shared)) {}
  XSide(const XSide&) = delete;
  XSide& operator=(const XSide&) = delete;
  ~XSide() {
    if (reader_ != None) XDestroyWindow(d_, reader_);
    if (owner_ != None) XDestroyWindow(d_, owner_);
  }

  core::Status Init() {
    int error_base = 0;
    if (!XFixesQueryExtension(d_, &fixes_event_, &error_base)) {
      return core::Fail(core::Error::New("clipboard: the X server lacks XFixes"));
    }
    const char* names[] = {"CLIPBOARD",   "TARGETS",    "TIMESTAMP",
                           "UTF8_STRING", "STRING",     "text/plain;charset=utf-8",
                           "INCR",        "ATOM",       "INTEGER",
                           "OVRIX_CLIP",  "OVRIX_STAMP"};
    Atom atoms[std::size(names)];
    if (!XInternAtoms(d_, const_cast<char**>(names), static_cast<int>(std::size(names)), False,
                      atoms)) {
      return core::Fail(core::Error::New("clipboard: cannot intern the atoms"));
    }
    clipboard_ = atoms[0];
    targets_ = atoms[1];
    timestamp_ = atoms[2];
    utf8_ = atoms[3];
    string_ = atoms[4];
    textPlain_ = atoms[5];
    incr_ = atoms[6];
    atom_ = atoms[7];
    integer_ = atoms[8];
    readProp_ = atoms[9];
    stampProp_ = atoms[10];

    owner_ = makeWindow();
    reader_ = makeWindow();
    XFixesSelectSelectionInput(d_, conn_.Root(), clipboard_,
                               XFixesSetSelectionOwnerNotifyMask |
                                   XFixesSelectionWindowDestroyNotifyMask |
                                   XFixesSelectionClientCloseNotifyMask);
    long units = XExtendedMaxRequestSize(d_);
    if (units == 0) units = XMaxRequestSize(d_);
    // Room for the request's own header.
    maxBytes_ = static_cast<std::size_t>(units - 64) * 4;
    XSync(d_, False);
    return {};
  }

  int Fd() const { return ConnectionNumber(d_); }

  // Handles every event queued or waiting on the socket.
  void Drain() {
    while (XPending(d_) > 0) {
      XEvent ev;
      XNextEvent(d_, &ev);
      dispatch(ev);
    }
  }

  void Run(Request& req) {
    if (req.set) {
      auto done = set(req.text);
      req.done.set_value(done ? core::Result<std::string>() : core::Fail(done.error()));
    } else {
      req.done.set_value(get());
    }
  }

  // Drops INCR transfers whose requestor stopped taking pieces.
  void Expire() {
    const auto now = Clock::now();
    for (auto it = sends_.begin(); it != sends_.end();) {
      if (now - it->second.last > kSendIdleLimit) {
        it = finishSend(it);
      } else {
        ++it;
      }
    }
  }

 private:
  struct Send {
    std::shared_ptr<const std::string> data;
    Atom type = None;
    std::size_t offset = 0;
    Clock::time_point last;
  };
  using SendKey = std::pair<Window, Atom>;  // requestor, property

  Window makeWindow() {
    XSetWindowAttributes attrs{};
    attrs.event_mask = PropertyChangeMask;
    return XCreateWindow(d_, conn_.Root(), -10, -10, 1, 1, 0, CopyFromParent, InputOnly,
                         CopyFromParent, CWEventMask, &attrs);
  }

  void dispatch(XEvent& ev) {
    if (ev.type == fixes_event_ + XFixesSelectionNotify) {
      const auto& n = reinterpret_cast<const XFixesSelectionNotifyEvent&>(ev);
      if (n.selection == clipboard_) shared_->seq.fetch_add(1);
      return;
    }
    switch (ev.type) {
      case SelectionRequest:
        serve(ev.xselectionrequest);
        break;
      case SelectionClear:
        // A clear queued before we took the selection again is stale: ask the
        // server who owns it now.
        if (ev.xselectionclear.selection == clipboard_ && ev.xselectionclear.window == owner_ &&
            XGetSelectionOwner(d_, clipboard_) != owner_) {
          owned_.reset();
        }
        break;
      case PropertyNotify:
        if (ev.xproperty.state == PropertyDelete) {
          auto it = sends_.find({ev.xproperty.window, ev.xproperty.atom});
          if (it != sends_.end()) nextPiece(it);
        }
        break;
      default:
        break;
    }
  }

  // Waits for an event that match accepts, handling every other one, until
  // deadline.
  std::optional<XEvent> waitFor(const std::function<bool(const XEvent&)>& match,
                                Clock::time_point deadline) {
    while (true) {
      while (XPending(d_) > 0) {
        XEvent ev;
        XNextEvent(d_, &ev);
        if (match(ev)) return ev;
        dispatch(ev);
      }
      const auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) return std::nullopt;
      pollfd fd{Fd(), POLLIN, 0};
      if (poll(&fd, 1, static_cast<int>(left) + 1) < 0 && errno != EINTR) return std::nullopt;
    }
  }

  // A server time for taking the selection: the time of a property change of
  // our own.
  Time serverTime() {
    const unsigned char none = 0;
    XChangeProperty(d_, owner_, stampProp_, integer_, 8, PropModeAppend, &none, 0);
    const auto ev = waitFor(
        [&](const XEvent& e) {
          return e.type == PropertyNotify && e.xproperty.window == owner_ &&
                 e.xproperty.atom == stampProp_;
        },
        Clock::now() + kStepLimit);
    return ev ? ev->xproperty.time : CurrentTime;
  }

  core::Status set(const std::string& text) {
    auto owned = std::make_shared<const std::string>(text);
    const Time time = serverTime();
    XSetSelectionOwner(d_, clipboard_, owner_, time);
    if (XGetSelectionOwner(d_, clipboard_) != owner_) {
      return core::Fail(core::Error::New("clipboard: could not take the selection"));
    }
    owned_ = std::move(owned);
    ownedTime_ = time;
    lastSet_ = text;
    // The owner-change events our own request caused are queued before the
    // answer to this round trip: count them now, not as a later change.
    XSync(d_, False);
    Drain();
    return {};
  }

  core::Result<std::string> get() {
    auto text = read();
    if (!text) return text;
    if (lastSet_ && *text == *lastSet_) return std::string();
    lastSet_.reset();
    return text;
  }

  core::Result<std::string> read() {
    const Window owner = XGetSelectionOwner(d_, clipboard_);
    if (owner == None) return std::string();
    if (owner == owner_ && owned_) return withinLimit(*owned_);
    const auto deadline = Clock::now() + kReadLimit;
    bool latin1 = false;
    auto bytes = convert(utf8_, deadline);
    if (bytes && !*bytes) {
      latin1 = true;
      bytes = convert(string_, deadline);
    }
    if (!bytes) {
      // A transfer left half-way may still write to the reader window: the
      // next read gets a fresh one.
      XDestroyWindow(d_, reader_);
      reader_ = makeWindow();
      return core::Fail(bytes.error());
    }
    if (!*bytes) return std::string();
    return withinLimit(latin1 ? latin1ToUTF8(cleanLatin1(**bytes)) : cleanText(**bytes));
  }

  static std::string cleanLatin1(const std::string& bytes) {
    return bytes.substr(0, bytes.find('\0'));
  }

  // The selection converted to target: nullopt when the owner refuses it.
  core::Result<std::optional<std::string>> convert(Atom target, Clock::time_point deadline) {
    XDeleteProperty(d_, reader_, readProp_);
    XConvertSelection(d_, clipboard_, target, readProp_, reader_, CurrentTime);
    const auto answer = waitFor(
        [&](const XEvent& e) {
          return e.type == SelectionNotify && e.xselection.requestor == reader_ &&
                 e.xselection.selection == clipboard_;
        },
        std::min(deadline, Clock::now() + kStepLimit));
    if (!answer) return core::Fail(core::Errorf("clipboard: convert: {}", ErrOwnerSilent));
    if (answer->xselection.property == None) return std::nullopt;

    Atom type = None;
    std::size_t size = 0;
    if (!peek(type, size)) return std::nullopt;
    if (type == incr_) return readIncr(deadline);
    if (size > kClipboardReadUnits) {
      XDeleteProperty(d_, reader_, readProp_);
      return core::Fail(LimitError(kClipboardCutSize));
    }
    std::string bytes;
    if (!take(size, bytes)) return std::nullopt;
    return bytes;
  }

  core::Result<std::optional<std::string>> readIncr(Clock::time_point deadline) {
    std::string bytes;
    // Deleting the INCR property asks for the first piece.
    XDeleteProperty(d_, reader_, readProp_);
    while (true) {
      const auto piece = waitFor(
          [&](const XEvent& e) {
            return e.type == PropertyNotify && e.xproperty.window == reader_ &&
                   e.xproperty.atom == readProp_ && e.xproperty.state == PropertyNewValue;
          },
          std::min(deadline, Clock::now() + kStepLimit));
      if (!piece) return core::Fail(core::Errorf("clipboard: incr: {}", ErrOwnerSilent));
      Atom type = None;
      std::size_t size = 0;
      if (!peek(type, size)) return std::nullopt;
      if (bytes.size() + size > kClipboardReadUnits) {
        // Left unread: the owner waits for a delete that never comes.
        return core::Fail(LimitError(kClipboardCutSize));
      }
      if (!take(size, bytes)) return std::nullopt;  // deletes: asks for the next piece
      if (size == 0) return bytes;
    }
  }

  // The type and size in bytes of the reader's property, without reading it;
  // false when it is missing or not 8-bit.
  bool peek(Atom& type, std::size_t& size) {
    int format = 0;
    unsigned long items = 0;
    unsigned long after = 0;
    unsigned char* raw = nullptr;
    if (XGetWindowProperty(d_, reader_, readProp_, 0, 0, False, AnyPropertyType, &type, &format,
                           &items, &after, &raw) != Success) {
      return false;
    }
    XData data(raw);
    if (type == None) return false;
    if (type == incr_) return true;
    size = after;
    return format == 8;
  }

  // Appends the reader's property (size bytes) to out and deletes it.
  bool take(std::size_t size, std::string& out) {
    Atom type = None;
    int format = 0;
    unsigned long items = 0;
    unsigned long after = 0;
    unsigned char* raw = nullptr;
    const long units = static_cast<long>((size + 3) / 4);
    if (XGetWindowProperty(d_, reader_, readProp_, 0, units, True, AnyPropertyType, &type, &format,
                           &items, &after, &raw) != Success) {
      return false;
    }
    XData data(raw);
    if (type == None || format != 8) return false;
    out.append(reinterpret_cast<const char*>(raw), items);
    return true;
  }

  void serve(const XSelectionRequestEvent& req) {
    XEvent reply{};
    reply.xselection.type = SelectionNotify;
    reply.xselection.display = d_;
    reply.xselection.requestor = req.requestor;
    reply.xselection.selection = req.selection;
    reply.xselection.target = req.target;
    reply.xselection.time = req.time;
    reply.xselection.property = None;
    // Clients of old conventions name no property: the target serves as one.
    const Atom prop = req.property == None ? req.target : req.property;
    const bool ours = req.selection == clipboard_ && req.owner == owner_ && owned_ &&
                      (req.time == CurrentTime || req.time >= ownedTime_);
    if (ours) {
      if (req.target == targets_) {
        const long list[] = {static_cast<long>(targets_), static_cast<long>(timestamp_),
                             static_cast<long>(utf8_), static_cast<long>(textPlain_),
                             static_cast<long>(string_)};
        XChangeProperty(d_, req.requestor, prop, atom_, 32, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(list),
                        static_cast<int>(std::size(list)));
        reply.xselection.property = prop;
      } else if (req.target == timestamp_) {
        const long time = static_cast<long>(ownedTime_);
        XChangeProperty(d_, req.requestor, prop, integer_, 32, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(&time), 1);
        reply.xselection.property = prop;
      } else if (req.target == utf8_ || req.target == textPlain_) {
        startSend(req.requestor, prop, req.target, owned_);
        reply.xselection.property = prop;
      } else if (req.target == string_) {
        startSend(req.requestor, prop, string_,
                  std::make_shared<const std::string>(utf8ToLatin1(*owned_)));
        reply.xselection.property = prop;
      }
    }
    XSendEvent(d_, req.requestor, False, NoEventMask, &reply);
    XFlush(d_);
  }

  void startSend(Window requestor, Atom prop, Atom type, std::shared_ptr<const std::string> data) {
    if (data->size() <= maxBytes_) {
      XChangeProperty(d_, requestor, prop, type, 8, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(data->data()),
                      static_cast<int>(data->size()));
      return;
    }
    // INCR: announce the size, then one piece each time the requestor deletes
    // the property.
    XSelectInput(d_, requestor, PropertyChangeMask);
    const long size = static_cast<long>(data->size());
    XChangeProperty(d_, requestor, prop, incr_, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(&size), 1);
    sends_[{requestor, prop}] = Send{std::move(data), type, 0, Clock::now()};
  }

  void nextPiece(std::map<SendKey, Send>::iterator it) {
    Send& send = it->second;
    const std::size_t n = std::min(kSendPiece, send.data->size() - send.offset);
    XChangeProperty(d_, it->first.first, it->first.second, send.type, 8, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(send.data->data() + send.offset),
                    static_cast<int>(n));
    send.offset += n;
    send.last = Clock::now();
    XFlush(d_);
    // The empty piece ends the transfer.
    if (n == 0) finishSend(it);
  }

  std::map<SendKey, Send>::iterator finishSend(std::map<SendKey, Send>::iterator it) {
    const Window requestor = it->first.first;
    auto next = sends_.erase(it);
    const bool more = std::any_of(sends_.begin(), sends_.end(),
                                  [&](const auto& s) { return s.first.first == requestor; });
    if (!more) XSelectInput(d_, requestor, NoEventMask);
    return next;
  }

  capture::Connection conn_;
  Display* d_;
  std::shared_ptr<Shared> shared_;
  int fixes_event_ = 0;
  Atom clipboard_ = None, targets_ = None, timestamp_ = None, utf8_ = None, string_ = None,
       textPlain_ = None, incr_ = None, atom_ = None, integer_ = None, readProp_ = None,
       stampProp_ = None;
  Window owner_ = None;   // owns the selection when we set text
  Window reader_ = None;  // receives conversions we ask for
  std::size_t maxBytes_ = 0;
  std::shared_ptr<const std::string> owned_;  // the text we serve, while we own the selection
  Time ownedTime_ = CurrentTime;
  std::optional<std::string> lastSet_;  // what SetText last put there, until read otherwise
  std::map<SendKey, Send> sends_;
};

class X11Clipboard final : public Clipboard {
 public:
  X11Clipboard(std::shared_ptr<Shared> shared, std::unique_ptr<XSide> x)
      : shared_(std::move(shared)) {
    thread_ = core::Joined([shared = shared_, x = std::move(x)](std::stop_token stop) mutable {
      run(*shared, *x, stop);
      x.reset();  // the connection closes on its own thread
    });
  }
  X11Clipboard(const X11Clipboard&) = delete;
  X11Clipboard& operator=(const X11Clipboard&) = delete;
  ~X11Clipboard() override {
    thread_.request_stop();
    shared_->Wake();
    thread_.join();
  }

  core::Result<std::string> GetText() override { return call(false, {}); }

  core::Status SetText(const std::string& text) override {
    auto done = call(true, text);
    if (!done) return core::Fail(done.error());
    return {};
  }

  std::uint32_t Seq() override { return shared_->seq.load(); }

 private:
  static void run(Shared& shared, XSide& x, const std::stop_token& stop) {
    while (!stop.stop_requested()) {
      x.Drain();
      std::deque<std::shared_ptr<Request>> todo;
      {
        const std::lock_guard lock(shared.mu);
        todo.swap(shared.waiting);
      }
      for (const auto& req : todo)
        x.Run(*req);
      x.Expire();
      if (!todo.empty()) continue;
      pollfd fds[2] = {{x.Fd(), POLLIN, 0}, {shared.wake, POLLIN, 0}};
      if (poll(fds, 2, 1000) > 0 && (fds[1].revents & POLLIN) != 0) {
        std::uint64_t count = 0;
        (void)!read(shared.wake, &count, sizeof count);
      }
    }
  }

  core::Result<std::string> call(bool set, std::string text) {
    auto req = std::make_shared<Request>();
    req->set = set;
    req->text = std::move(text);
    auto done = req->done.get_future();
    {
      const std::lock_guard lock(shared_->mu);
      if (shared_->waiting.size() >= kMaxWaiting) {
        return core::Fail(core::Error::New("clipboard: the X thread is not answering"));
      }
      shared_->waiting.push_back(req);
    }
    shared_->Wake();
    if (done.wait_for(kCallLimit) != std::future_status::ready) {
      return core::Fail(core::Error::New("clipboard: the X thread did not answer in time"));
    }
    return done.get();
  }

  std::shared_ptr<Shared> shared_;
  std::jthread thread_;
};

}  // namespace

core::Result<std::shared_ptr<Clipboard>> OpenX11Clipboard(const char* display) {
  auto conn = capture::Connection::Open(display == nullptr ? "" : display);
  if (!conn) return core::Fail(core::Errorf("clipboard: {}", conn.error()));
  auto shared = std::make_shared<Shared>();
  shared->wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (shared->wake < 0) {
    return core::Fail(core::Errorf("clipboard: eventfd: {}", std::strerror(errno)));
  }
  auto x = std::make_unique<XSide>(std::move(*conn), shared);
  if (auto ok = x->Init(); !ok) return core::Fail(ok.error());
  return std::make_shared<X11Clipboard>(std::move(shared), std::move(x));
}

}  // namespace ovrix::transfer
