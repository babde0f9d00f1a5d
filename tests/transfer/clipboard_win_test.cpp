// The Windows clipboard under Wine: round trips, line ends on each side, the
// read cap, and the clipboard held open by another thread.
#include "transfer/clipboard_win.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <chrono>
#include <cstring>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "core/thread.h"

namespace ovrix::transfer {
namespace {

// The clipboard's CF_UNICODETEXT as it is, up to its end mark.
std::u16string rawText() {
  // This text stands in for a failure: it matches no expected text, so the comparison in the test
  // fails and prints it, while an empty string could pass for an empty clipboard.
  if (!OpenClipboard(nullptr)) return u"(can't open)";
  std::u16string out;
  // The handle stays the clipboard's own, so it is locked and unlocked but not freed, and the text
  // is copied out before CloseClipboard.
  if (HANDLE mem = GetClipboardData(CF_UNICODETEXT)) {
    if (const auto* units = static_cast<const char16_t*>(GlobalLock(mem))) {
      out = units;
      GlobalUnlock(mem);
    }
  }
  CloseClipboard();
  return out;
}

// Puts units on the clipboard as CF_UNICODETEXT, exactly (no end mark added).
bool setRaw(const std::u16string& units) {
  // Two bytes a unit. SetClipboardData wants a movable block, hence GMEM_MOVEABLE.
  HGLOBAL mem = GlobalAlloc(GMEM_MOVEABLE, units.size() * 2);
  if (mem == nullptr) return false;
  std::memcpy(GlobalLock(mem), units.data(), units.size() * 2);
  GlobalUnlock(mem);
  if (!OpenClipboard(nullptr)) {
    GlobalFree(mem);
    return false;
  }
  EmptyClipboard();
  const bool ok = SetClipboardData(CF_UNICODETEXT, mem) != nullptr;
  // After a success the system owns the block; only a refused one is still ours to free.
  if (!ok) GlobalFree(mem);
  CloseClipboard();
  return ok;
}

TEST(WinClipboardTest, RoundTripsWithLFOutsideAndCRLFOnThePC) {
  struct Case {
    std::string set;
    std::u16string onPC;
    std::string read;
  };
  const Case cases[] = {
      {"plain", u"plain", "plain"},
      {"a\nb\n", u"a\r\nb\r\n", "a\nb\n"},
      {"a\r\nb", u"a\r\nb", "a\nb"},
      {"lone\rCR", u"lone\rCR", "lone\rCR"},
      {"h\xc3\xa9llo \xf0\x9f\x98\x80 \xe4\xb8\xad\xe6\x96\x87 \xd7\xa9\xd7\x9c\xd7\x95\xd7\x9d",
       u"h\u00e9llo \U0001F600 \u4e2d\u6587 \u05e9\u05dc\u05d5\u05dd",
       "h\xc3\xa9llo \xf0\x9f\x98\x80 \xe4\xb8\xad\xe6\x96\x87 \xd7\xa9\xd7\x9c\xd7\x95\xd7\x9d"},
      {"", u"", ""},
  };
  winClipboard clip;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.set);
    // Taken before SetText, since our own change has to move the number too.
    const std::uint32_t before = clip.Seq();
    ASSERT_TRUE(clip.SetText(c.set));
    EXPECT_NE(clip.Seq(), before);
    // Checks the stored units without GetText; a round trip alone would pass if both directions
    // made the same mistake. "a\nb\n" must be stored with CRLF, while the CRLF already in "a\r\nb"
    // must not be doubled.
    EXPECT_EQ(rawText(), c.onPC);
    const auto text = clip.GetText();
    ASSERT_TRUE(text) << text.error().Message();
    EXPECT_EQ(*text, c.read);
  }
}

TEST(WinClipboardTest, ReadsWhatAnotherProgramCopied) {
  winClipboard clip;
  // The explicit length of 10 keeps the zero in the middle: x, CR, LF, y, 0, four letters and the
  // literal's own end. Reading has to end at the first zero.
  ASSERT_TRUE(setRaw(std::u16string(u"x\r\ny\0junk", 10)));
  auto text = clip.GetText();
  ASSERT_TRUE(text) << text.error().Message();
  EXPECT_EQ(*text, "x\ny");

  // No end mark within the read cap: over the limit, without reading on.
  ASSERT_TRUE(setRaw(std::u16string(kClipboardReadUnits + 16, u'z')));
  text = clip.GetText();
  ASSERT_FALSE(text);
  EXPECT_EQ(LimitSize(text.error()), kClipboardCutSize) << text.error().Message();

  // Within the cap but over the limit.
  ASSERT_TRUE(setRaw(std::u16string(kClipboardLimit + 1, u'z') + u'\0'));
  text = clip.GetText();
  ASSERT_FALSE(text);
  // Here the end was found, so the error gives the real count, one over the limit of 1048576 and
  // without the end mark.
  EXPECT_EQ(LimitSize(text.error()), 1048577) << text.error().Message();

  // No text at all.
  ASSERT_TRUE(OpenClipboard(nullptr));
  EmptyClipboard();
  CloseClipboard();
  text = clip.GetText();
  ASSERT_TRUE(text) << text.error().Message();
  // A clipboard without text is a success with an empty string, not an error.
  EXPECT_EQ(*text, "");
}

// Another thread holds the clipboard open with a window of its own until
// release is fulfilled and at least `least` has passed.
class Holder {
 public:
  Holder(std::chrono::milliseconds least, std::shared_future<void> release) {
    auto opened = std::make_shared<std::promise<bool>>();
    auto isOpen = opened->get_future();
    thread_ = core::Joined([least, release, opened] {
      // Created on the thread that uses it, because a window can be destroyed only by the thread
      // that made it.
      HWND owner = CreateWindowExW(0, L"STATIC", L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                                   GetModuleHandleW(nullptr), nullptr);
      const bool ok = owner != nullptr && OpenClipboard(owner);
      const auto since = std::chrono::steady_clock::now();
      opened->set_value(ok);
      if (ok) {
        (void)release.wait_for(std::chrono::seconds(10));
        // With release already fulfilled, only the rest of `least` is slept here. The wait for
        // release gives up after 10 seconds, so a test that never fulfills it still ends.
        std::this_thread::sleep_until(since + least);
        CloseClipboard();
      }
      if (owner != nullptr) DestroyWindow(owner);
    });
    // Blocks until the thread has tried to open the clipboard, so the caller starts with it
    // already held, or knows from Held that it is not.
    held_ = isOpen.get();
  }
  bool Held() const { return held_; }

 private:
  bool held_ = false;
  // Joins when the Holder is destroyed, after the thread has closed the clipboard.
  std::jthread thread_;
};

TEST(WinClipboardTest, HeldOpenPastTheRetriesFails) {
  winClipboard clip;
  ASSERT_TRUE(clip.SetText("before"));
  std::promise<void> done;
  {
    const Holder holder(std::chrono::milliseconds(300), done.get_future().share());
    ASSERT_TRUE(holder.Held());
    const auto set = clip.SetText("while held");
    const auto get = clip.GetText();
    // Released before the assertions, so one that leaves the test early does not sit out the 10
    // seconds.
    done.set_value();
    ASSERT_FALSE(set);
    EXPECT_TRUE(set.error().Message().starts_with("clipboard: can't open the clipboard: "))
        << set.error().Message();
    EXPECT_EQ(set.error().Causes().size(), 1u);
    ASSERT_FALSE(get);
  }
  const auto text = clip.GetText();
  ASSERT_TRUE(text) << text.error().Message();
  // The failed SetText must leave the earlier text in place.
  EXPECT_EQ(*text, "before");
}

TEST(WinClipboardTest, HeldOpenBrieflySucceeds) {
  winClipboard clip;
  std::promise<void> now;
  // Fulfilled in advance, so the holder lets go after 100 ms, and SetText has to outlast that.
  now.set_value();
  const Holder holder(std::chrono::milliseconds(100), now.get_future().share());
  ASSERT_TRUE(holder.Held());
  const auto set = clip.SetText("after the wait");
  ASSERT_TRUE(set) << set.error().Message();
  EXPECT_EQ(rawText(), u"after the wait");
}

}  // namespace
}  // namespace ovrix::transfer
