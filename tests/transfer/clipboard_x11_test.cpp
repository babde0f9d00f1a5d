// The X11 clipboard against another application: a second X client of the
// test, with its own connection, copies (owns CLIPBOARD and serves a text) and
// pastes (converts the selection and reads it).
#include "transfer/clipboard_x11.h"

#include <gtest/gtest.h>
#include <poll.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "capture/display_x11.h"
#include "capture/testing/xvfb.h"
#include "capture/xlib_x11.h"
#include "core/thread.h"

namespace ovrix::transfer {
namespace {

using Clock = std::chrono::steady_clock;
// The limit for one wait in waitEvent or seqChanges. It is used up only when the expected event or
// change does not come, so a generous value does not slow a passing run.
constexpr std::chrono::seconds kWait{10};

// Memory handed out by Xlib has to go back through XFree, not delete.
struct XFreer {
  void operator()(unsigned char* p) const {
    if (p != nullptr) XFree(p);
  }
};

Atom intern(Display* d, const char* name) {
  // False creates the atom if it does not exist yet, so owner and reader get the same atom
  // whichever of them asks first.
  return XInternAtom(d, name, False);
}

// Waits for an event that match accepts, dropping the others.
std::optional<XEvent> waitEvent(Display* d, const std::function<bool(const XEvent&)>& match) {
  const auto deadline = Clock::now() + kWait;
  while (Clock::now() < deadline) {
    // The queue is emptied before polling: events Xlib has already read no longer make the socket
    // readable, and poll would sleep past them.
    while (XPending(d) > 0) {
      XEvent ev;
      XNextEvent(d, &ev);
      if (match(ev)) return ev;
    }
    // Sleeps at most 50 ms at a time, so that the deadline is looked at again even when nothing
    // arrives.
    pollfd fd{ConnectionNumber(d), POLLIN, 0};
    (void)poll(&fd, 1, 50);
  }
  return std::nullopt;
}

// Another application that copied a text: it owns CLIPBOARD from Start on and
// serves bytes for one target (and TARGETS), whole or in INCR pieces, from a
// thread of its own.
class FakeOwner {
 public:
  // The tests fill this by position, as in {"x", "UTF8_STRING", 0, false}, so the order of the
  // fields matters.
  struct Options {
    std::string bytes;
    const char* target = "UTF8_STRING";
    std::size_t piece = 0;  // INCR pieces of this size; 0 serves the bytes whole
    bool answer = true;     // false: requests are never answered
    int stallAfter = -1;    // INCR pieces written before the owner stops; -1: never stops
  };

  FakeOwner(const std::string& display, Options options) : options_(std::move(options)) {
    auto conn = capture::Connection::Open(display);
    EXPECT_TRUE(conn) << conn.error().Message();
    // Without a connection no thread is started, which is why the destructor asks joinable first.
    if (!conn) return;
    conn_ = std::make_unique<capture::Connection>(std::move(*conn));
    Display* d = conn_->Get();
    // Never mapped: the window exists only to own the selection and receive its requests.
    window_ = XCreateSimpleWindow(d, conn_->Root(), 0, 0, 1, 1, 0, 0, 0);
    clipboard_ = intern(d, "CLIPBOARD");
    targets_ = intern(d, "TARGETS");
    incr_ = intern(d, "INCR");
    target_ = intern(d, options_.target);
    XSetSelectionOwner(d, clipboard_, window_, CurrentTime);
    // Waits until the server has handled the ownership request, so a read started after the
    // constructor meets this owner and not the one before.
    XSync(d, False);
    // Started last: from here on only the thread uses the connection, and the atoms it reads are
    // already set.
    thread_ = core::Joined([this](std::stop_token stop) { serve(stop); });
  }
  // The thread is joined before the members it uses are destroyed. Closing the connection then
  // removes the window, and CLIPBOARD is left without an owner unless another client has taken it.
  ~FakeOwner() {
    if (thread_.joinable()) {
      thread_.request_stop();
      thread_.join();
    }
  }

  // INCR pieces with data written so far.
  int Pieces() const { return pieces_.load(); }

 private:
  void serve(const std::stop_token& stop) {
    Display* d = conn_->Get();
    while (!stop.stop_requested()) {
      while (XPending(d) > 0) {
        XEvent ev;
        XNextEvent(d, &ev);
        if (ev.type == SelectionRequest && options_.answer) answer(ev.xselectionrequest);
        // The reader deletes the property to say that it has taken a piece. Our own writes raise
        // the same event with PropertyNewValue, so the state is checked as well as the window and
        // the property.
        if (ev.type == PropertyNotify && ev.xproperty.state == PropertyDelete && sending_ &&
            ev.xproperty.window == requestor_ && ev.xproperty.atom == property_) {
          nextPiece();
        }
      }
      // A stop request does not wake poll, so the wait is kept to 20 ms to notice it soon.
      pollfd fd{ConnectionNumber(d), POLLIN, 0};
      (void)poll(&fd, 1, 20);
    }
  }

  void answer(const XSelectionRequestEvent& req) {
    Display* d = conn_->Get();
    XEvent reply{};
    reply.xselection.type = SelectionNotify;
    reply.xselection.requestor = req.requestor;
    reply.xselection.selection = req.selection;
    reply.xselection.target = req.target;
    reply.xselection.time = req.time;
    // None means refused. It stays so for a target that no branch below serves; each branch that
    // writes the property replaces it.
    reply.xselection.property = None;
    const auto& bytes = options_.bytes;
    if (req.target == targets_) {
      // Xlib takes items of format 32 as an array of long, even where long has 64 bits.
      const long list[] = {static_cast<long>(targets_), static_cast<long>(target_)};
      XChangeProperty(d, req.requestor, req.property, intern(d, "ATOM"), 32, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(list), 2);
      reply.xselection.property = req.property;
    } else if (req.target == target_ && options_.piece == 0) {
      XChangeProperty(d, req.requestor, req.property, target_, 8, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(bytes.data()),
                      static_cast<int>(bytes.size()));
      reply.xselection.property = req.property;
    } else if (req.target == target_) {
      // Selected before the INCR property is written. The reader's first deletion starts the
      // transfer, and if it came before this call it would go unseen and no piece would follow.
      XSelectInput(d, req.requestor, PropertyChangeMask);
      // The INCR property carries the size of the whole text, not a part of the text itself.
      const long size = static_cast<long>(bytes.size());
      XChangeProperty(d, req.requestor, req.property, incr_, 32, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(&size), 1);
      sending_ = true;
      requestor_ = req.requestor;
      property_ = req.property;
      offset_ = 0;
      reply.xselection.property = req.property;
    }
    // Sent after the property is written, so the reader finds the data there when it gets the
    // notice.
    XSendEvent(d, req.requestor, False, NoEventMask, &reply);
    XFlush(d);
  }

  // Writes one piece for each deletion. "after" in pieces of 2 goes out as 2, 2 and 1 bytes, then
  // as an empty property, which tells the reader that the transfer is over. The empty one is not
  // counted, so Pieces ends at 3.
  void nextPiece() {
    // With stallAfter at -1 this never holds, since the count starts at 0 and only grows.
    if (pieces_.load() == options_.stallAfter) return;
    const std::size_t n = std::min(options_.piece, options_.bytes.size() - offset_);
    XChangeProperty(conn_->Get(), requestor_, property_, target_, 8, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(options_.bytes.data() + offset_),
                    static_cast<int>(n));
    XFlush(conn_->Get());
    offset_ += n;
    if (n > 0) pieces_.fetch_add(1);
    if (n == 0) sending_ = false;
  }

  Options options_;
  std::unique_ptr<capture::Connection> conn_;
  Window window_ = None;
  Atom clipboard_ = None, targets_ = None, incr_ = None, target_ = None;
  // The INCR transfer in progress, touched only by the thread.
  bool sending_ = false;
  Window requestor_ = None;
  Atom property_ = None;
  std::size_t offset_ = 0;
  // Atomic because the test reads it through Pieces while the thread is still writing.
  std::atomic<int> pieces_{0};
  std::jthread thread_;
};

struct Pasted {
  std::string type;   // the property's type
  std::string bytes;  // for TARGETS: the atom names, one a line
  // True when the owner answered with INCR rather than with the text itself.
  bool incr = false;
};

// Another application pasting: converts CLIPBOARD to target and reads the
// answer, through INCR when the owner sends it so.
core::Result<Pasted> paste(const std::string& display, const char* target) {
  auto conn = capture::Connection::Open(display);
  if (!conn) return core::Fail(conn.error());
  Display* d = conn->Get();
  XSetWindowAttributes attrs{};
  // Property events are selected when the window is created, so none of an INCR transfer can be
  // missed.
  attrs.event_mask = PropertyChangeMask;
  const Window w = XCreateWindow(d, conn->Root(), 0, 0, 1, 1, 0, CopyFromParent, InputOnly,
                                 CopyFromParent, CWEventMask, &attrs);
  const Atom prop = intern(d, "PASTED");
  const Atom incr = intern(d, "INCR");
  XConvertSelection(d, intern(d, "CLIPBOARD"), intern(d, target), prop, w, CurrentTime);
  // The event for the owner's first write to the property comes before the notice and is dropped
  // here; otherwise the loop below could take the INCR announcement for a piece.
  auto notify = waitEvent(d, [&](const XEvent& e) { return e.type == SelectionNotify; });
  if (!notify) return core::Fail(core::Error::New("paste: no answer"));
  // The property is None when the owner refuses the target, and also when the selection has no
  // owner.
  if (notify->xselection.property == None) return core::Fail(core::Error::New("paste: refused"));

  Pasted out;
  // Reads the property, appends its contents to into and returns the number of items, so 0 marks
  // the empty piece that ends an INCR transfer.
  auto takeProperty = [&](Atom& type, std::string& into) {
    int format = 0;
    unsigned long items = 0, after = 0;
    unsigned char* raw = nullptr;
    // True deletes the property once it is read, which is also the signal for the next piece. The
    // server deletes it only if nothing is left unread, so the length asked for is as large as can
    // be.
    XGetWindowProperty(d, w, prop, 0, 0x7fffffff, True, AnyPropertyType, &type, &format, &items,
                       &after, &raw);
    const std::unique_ptr<unsigned char, XFreer> data(raw);
    if (format == 32 && type == intern(d, "ATOM")) {
      // Items of format 32 come back as longs, not as 32-bit integers.
      const auto* atoms = reinterpret_cast<const long*>(raw);
      for (unsigned long i = 0; i < items; ++i) {
        char* name = XGetAtomName(d, static_cast<Atom>(atoms[i]));
        into += name;
        into += '\n';
        XFree(name);
      }
    } else if (format == 8 && raw != nullptr) {
      into.append(reinterpret_cast<const char*>(raw), items);
    }
    return items;
  };
  Atom type = None;
  std::string first;
  // For an INCR answer this adds nothing to first, but the deletion it makes asks the owner to
  // begin.
  takeProperty(type, first);
  if (type != incr) {
    out.bytes = std::move(first);
  } else {
    out.incr = true;
    while (true) {
      auto piece = waitEvent(d, [&](const XEvent& e) {
        return e.type == PropertyNotify && e.xproperty.atom == prop &&
               e.xproperty.state == PropertyNewValue;
      });
      if (!piece) return core::Fail(core::Error::New("paste: incr stalled"));
      if (takeProperty(type, out.bytes) == 0) break;
    }
  }
  // After INCR this is the type of the last property read, so the empty end piece has to carry the
  // text's type too.
  char* name = XGetAtomName(d, type);
  out.type = name;
  XFree(name);
  return out;
}

class ClipboardX11Test : public ::testing::Test {
 protected:
  void SetUp() override {
    // Each test gets an X server of its own, so no selection or owner is left over from another
    // test.
    auto server = capture::testing::Xvfb::Start({});
    ASSERT_TRUE(server) << server.error().Message();
    server_ = std::move(*server);
    auto clip = OpenX11Clipboard(server_->Name().c_str());
    ASSERT_TRUE(clip) << clip.error().Message();
    clip_ = std::move(*clip);
  }

  const std::string& display() const { return server_->Name(); }

  // Waits until Seq differs from before; false if it never does.
  bool seqChanges(std::uint32_t before) {
    // The caller takes before ahead of the change. Reading it here would be too late, as the
    // change may already have been counted.
    const auto deadline = Clock::now() + kWait;
    while (Clock::now() < deadline) {
      if (clip_->Seq() != before) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }

  std::unique_ptr<capture::testing::Xvfb> server_;
  // Declared after server_, so the fixture lets go of the clipboard while the server is still
  // running.
  std::shared_ptr<Clipboard> clip_;
};

TEST_F(ClipboardX11Test, EmptyWhenNobodyOwnsIt) {
  auto text = clip_->GetText();
  ASSERT_TRUE(text) << text.error().Message();
  EXPECT_EQ(*text, "");
}

TEST_F(ClipboardX11Test, ReadsWhatAnotherClientCopied) {
  struct Case {
    const char* name;
    FakeOwner::Options copied;
    std::string text;                   // what GetText returns
    std::optional<std::int64_t> limit;  // or a LimitError of this size
  };
  const std::string mib(kClipboardLimit, 'm');
  // A bad byte becomes U+FFFD, and the cut-off sequence e4 b8 gives two, one for each byte. At the
  // limit, 1048576 bytes pass and 1048577 are refused with that size, whether the text comes whole
  // or by INCR.
  const std::vector<Case> cases = {
      {"UTF-8",
       {"h\xc3\xa9llo \xf0\x9f\x98\x80\nw\xd7\xa9"},
       "h\xc3\xa9llo \xf0\x9f\x98\x80\nw\xd7\xa9",
       {}},
      {"line ends as they are", {"a\r\nb\rc\n"}, "a\r\nb\rc\n", {}},
      {"Latin-1 STRING only", {"caf\xe9", "STRING"}, "caf\xc3\xa9", {}},
      {"invalid UTF-8",
       {"a\xff"
        "b\xe4\xb8"},
       "a\xef\xbf\xbd"
       "b\xef\xbf\xbd\xef\xbf\xbd",
       {}},
      {"ends at a 0 byte", {std::string("ab\0cd", 5)}, "ab", {}},
      {"exactly the limit", {mib}, mib, {}},
      {"exactly the limit by INCR", {mib, "UTF8_STRING", 65536}, mib, {}},
      {"one over", {mib + "x"}, "", 1048577},
      {"two MiB by INCR", {mib + mib, "UTF8_STRING", 65536}, "", 2097152},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Read before the owner exists, so that its takeover is the change waited for.
    const std::uint32_t before = clip_->Seq();
    const FakeOwner owner(display(), c.copied);
    EXPECT_TRUE(seqChanges(before));
    const auto text = clip_->GetText();
    if (c.limit) {
      ASSERT_FALSE(text);
      EXPECT_EQ(LimitSize(text.error()), c.limit) << text.error().Message();
    } else {
      ASSERT_TRUE(text) << text.error().Message();
      EXPECT_EQ(*text, c.text);
    }
  }
}

TEST_F(ClipboardX11Test, RefusesAHugeSelectionWithoutReadingItAll) {
  const std::string huge(5 * 1048576, 'h');
  {
    const FakeOwner owner(display(), {huge, "UTF8_STRING", 65536});
    const auto text = clip_->GetText();
    ASSERT_FALSE(text);
    EXPECT_EQ(LimitSize(text.error()), kClipboardCutSize) << text.error().Message();
    // 80 pieces make the whole text; reading stops at the cap.
    EXPECT_LE(owner.Pieces(), static_cast<int>(kClipboardReadUnits / 65536) + 1);
  }
  {
    // The same text in a single property, with no INCR, must give the same error.
    const FakeOwner owner(display(), {huge});
    const auto text = clip_->GetText();
    ASSERT_FALSE(text);
    EXPECT_EQ(LimitSize(text.error()), kClipboardCutSize) << text.error().Message();
  }
  // The refused transfer left behind does not disturb the next read.
  const FakeOwner owner(display(), {"after", "UTF8_STRING", 2});
  // Three short pieces, "af", "te" and "r": a late event or leftover data of the refused transfers
  // would show up in the text.
  const auto text = clip_->GetText();
  ASSERT_TRUE(text) << text.error().Message();
  EXPECT_EQ(*text, "after");
}

TEST_F(ClipboardX11Test, OwnerThatNeverAnswersFailsTheRead) {
  {
    const FakeOwner silent(display(), {"x", "UTF8_STRING", 0, false});
    // The second attempt shows that a read that timed out does not change how the next one ends.
    for (int attempt = 0; attempt < 2; ++attempt) {
      const auto text = clip_->GetText();
      ASSERT_FALSE(text);
      EXPECT_TRUE(core::Is(text.error(), ErrOwnerSilent)) << text.error().Message();
      // Silence must not be mistaken for a text that is too long.
      EXPECT_EQ(LimitSize(text.error()), std::nullopt);
    }
  }
  // An owner that stops half-way through an INCR transfer.
  {
    // 300000 bytes make five pieces of up to 65536. The owner stops after two, with 131072 bytes
    // written, and the read has to fail rather than return that part.
    FakeOwner::Options stalls{std::string(300000, 's'), "UTF8_STRING", 65536};
    stalls.stallAfter = 2;
    const FakeOwner owner(display(), stalls);
    const auto text = clip_->GetText();
    ASSERT_FALSE(text);
    EXPECT_TRUE(core::Is(text.error(), ErrOwnerSilent)) << text.error().Message();
    EXPECT_EQ(owner.Pieces(), 2);
  }
  const FakeOwner owner(display(), {"answered"});
  const auto text = clip_->GetText();
  ASSERT_TRUE(text) << text.error().Message();
  EXPECT_EQ(*text, "answered");
}

TEST_F(ClipboardX11Test, AnotherClientPastesWhatWeSet) {
  const std::string text = "h\xc3\xa9llo \xe2\x9c\x93\nnext";
  ASSERT_TRUE(clip_->SetText(text));
  struct Case {
    const char* target;
    std::string type;
    std::string bytes;
  };
  // STRING is Latin-1: é becomes the single byte e9, and the check mark, which Latin-1 lacks,
  // becomes a question mark. The TARGETS answer is compared in its exact order.
  const Case cases[] = {
      {"UTF8_STRING", "UTF8_STRING", text},
      {"text/plain;charset=utf-8", "text/plain;charset=utf-8", text},
      {"STRING", "STRING", "h\xe9llo ?\nnext"},
      {"TARGETS", "ATOM", "TARGETS\nTIMESTAMP\nUTF8_STRING\ntext/plain;charset=utf-8\nSTRING\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    const auto pasted = paste(display(), c.target);
    ASSERT_TRUE(pasted) << pasted.error().Message();
    EXPECT_EQ(pasted->type, c.type);
    EXPECT_EQ(pasted->bytes, c.bytes);
    // These texts are short enough to go in one property.
    EXPECT_FALSE(pasted->incr);
  }
  EXPECT_FALSE(paste(display(), "image/png"));
}

TEST_F(ClipboardX11Test, TextOverTheLargestRequestGoesByIncr) {
  std::size_t largest = 0;
  {
    auto conn = capture::Connection::Open(display());
    ASSERT_TRUE(conn);
    long units = XExtendedMaxRequestSize(conn->Get());
    // XExtendedMaxRequestSize returns 0 when the server has no extended requests, and then the
    // ordinary limit holds. Both count in units of four bytes, hence the factor below.
    if (units == 0) units = XMaxRequestSize(conn->Get());
    largest = static_cast<std::size_t>(units) * 4;
  }
  std::string text(largest + 1000, 'i');
  // Puts a different letter at the start of each 4096-byte block, a at 0, b at 4096, so that
  // swapped or repeated pieces are noticed and not only a wrong length.
  for (std::size_t i = 0; i < text.size(); i += 4096)
    text[i] = static_cast<char>('a' + i / 4096 % 26);
  ASSERT_TRUE(clip_->SetText(text));
  const auto pasted = paste(display(), "UTF8_STRING");
  ASSERT_TRUE(pasted) << pasted.error().Message();
  EXPECT_TRUE(pasted->incr);
  EXPECT_EQ(pasted->type, "UTF8_STRING");
  // Compared as a bool so that a failure prints the two sizes instead of both long texts.
  EXPECT_TRUE(pasted->bytes == text) << pasted->bytes.size() << " bytes of " << text.size();
}

TEST_F(ClipboardX11Test, OwnChangeDoesNotComeBack) {
  const std::uint32_t before = clip_->Seq();
  ASSERT_TRUE(clip_->SetText("from the technician"));
  const std::uint32_t after = clip_->Seq();
  EXPECT_NE(after, before);
  // A paste goes through our X thread after every event our own change
  // caused; none of them may count as a change once SetText has returned.
  const auto pasted = paste(display(), "UTF8_STRING");
  ASSERT_TRUE(pasted) << pasted.error().Message();
  EXPECT_EQ(pasted->bytes, "from the technician");
  ASSERT_TRUE(clip_->SetText("from the technician"));
  // Setting the same text again still counts as a change.
  EXPECT_NE(clip_->Seq(), after);
  const std::uint32_t settled = clip_->Seq();
  ASSERT_TRUE(paste(display(), "STRING"));
  EXPECT_EQ(clip_->Seq(), settled);

  // A clipboard manager takes the text over: a change, but the same text
  // reads as nothing new.
  {
    const FakeOwner manager(display(), {"from the technician"});
    // The sequence number moves because the owner is new, although the text is the one we set.
    EXPECT_TRUE(seqChanges(settled));
    const auto text = clip_->GetText();
    ASSERT_TRUE(text) << text.error().Message();
    EXPECT_EQ(*text, "");
  }
  const FakeOwner person(display(), {"copied on the PC"});
  const auto text = clip_->GetText();
  ASSERT_TRUE(text) << text.error().Message();
  // Text that differs from what we set last is returned as usual.
  EXPECT_EQ(*text, "copied on the PC");
}

TEST_F(ClipboardX11Test, KeepsTheSelectionUntilAnotherClientTakesIt) {
  ASSERT_TRUE(clip_->SetText("ours"));
  auto pasted = paste(display(), "UTF8_STRING");
  ASSERT_TRUE(pasted);
  EXPECT_EQ(pasted->bytes, "ours");
  {
    const std::uint32_t before = clip_->Seq();
    const FakeOwner other(display(), {"theirs"});
    EXPECT_TRUE(seqChanges(before));
    // The request now goes to the other client; our earlier text must no longer be served.
    pasted = paste(display(), "UTF8_STRING");
    ASSERT_TRUE(pasted);
    EXPECT_EQ(pasted->bytes, "theirs");
  }
  // The other client is gone and took its text with it.
  auto text = clip_->GetText();
  ASSERT_TRUE(text) << text.error().Message();
  // Our earlier text does not come back once the other owner is gone.
  EXPECT_EQ(*text, "");
}

}  // namespace
}  // namespace ovrix::transfer
