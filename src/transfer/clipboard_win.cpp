/*
 * Reads and writes the Windows clipboard as UTF-16 text. Both directions make an owner window,
 * open the clipboard for it with retries, and move the text through a locked global memory block.
 * Guard objects undo these steps in reverse order of declaration, so in a read the block is
 * unlocked before the clipboard closes, and the window goes last. Nothing is kept between calls.
 */
#include "transfer/clipboard_win.h"

#include <windows.h>

#include <chrono>
#include <cstring>
#include <span>
#include <string>
#include <thread>

#include "core/text.h"
#include "core/winapi_win.h"

namespace ovrix::transfer {
namespace {

constexpr int kOpenAttempts = 20;
constexpr std::chrono::milliseconds kOpenPause{10};

// A message-only window of the system class "STATIC" that owns the clipboard
// while it is open; destroyed with the object, on the thread that made it.
class OwnerWindow {
 public:
  OwnerWindow()
      : hwnd_(CreateWindowExW(0, L"STATIC", L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                              GetModuleHandleW(nullptr), nullptr)) {}
  OwnerWindow(const OwnerWindow&) = delete;
  OwnerWindow& operator=(const OwnerWindow&) = delete;
  ~OwnerWindow() {
    if (hwnd_ != nullptr) DestroyWindow(hwnd_);
  }
  [[nodiscard]] HWND Get() const { return hwnd_; }

 private:
  HWND hwnd_;
};

// Opens the clipboard for owner: kOpenAttempts tries, kOpenPause apart; fails
// with the system error of the last attempt.
core::Status openClipboard(HWND owner) {
  DWORD code = 0;
  for (int attempt = 0; attempt < kOpenAttempts; ++attempt) {
    if (OpenClipboard(owner)) return {};
    // Read straight after the failed call, before the sleep or another call can replace the
    // thread's last error.
    code = GetLastError();
    std::this_thread::sleep_for(kOpenPause);
  }
  return core::Fail(
      core::Errorf("clipboard: can't open the clipboard: {}", core::SystemError(code)));
}

// Closes the clipboard this thread opened, on every way out.
struct ClipboardCloser {
  ClipboardCloser() = default;
  ClipboardCloser(const ClipboardCloser&) = delete;
  ClipboardCloser& operator=(const ClipboardCloser&) = delete;
  ~ClipboardCloser() { CloseClipboard(); }
};

// GlobalLock for the life of the object.
class Locked {
 public:
  explicit Locked(HGLOBAL mem) : mem_(mem), data_(GlobalLock(mem)) {}
  Locked(const Locked&) = delete;
  Locked& operator=(const Locked&) = delete;
  ~Locked() {
    if (data_ != nullptr) GlobalUnlock(mem_);
  }
  [[nodiscard]] void* Data() const { return data_; }

 private:
  HGLOBAL mem_;
  void* data_;
};

core::Status openWith(const OwnerWindow& owner) {
  // OpenClipboard accepts a null window, but EmptyClipboard would then leave the clipboard without
  // an owner and SetClipboardData would fail, so a missing window stops here.
  if (owner.Get() == nullptr) {
    return core::Fail(
        core::Errorf("clipboard: can't make the owner window: {}", core::LastError()));
  }
  return openClipboard(owner.Get());
}

}  // namespace

std::uint32_t winClipboard::Seq() {
  return static_cast<std::uint32_t>(GetClipboardSequenceNumber());
}

core::Result<std::string> winClipboard::GetText() {
  // This check needs no open clipboard, so a clipboard without text costs no window and no
  // retries.
  if (!IsClipboardFormatAvailable(CF_UNICODETEXT)) return std::string();
  const OwnerWindow owner;
  if (auto open = openWith(owner); !open) return core::Fail(open.error());
  // Declared only after the open succeeded, so a failed open never leads to CloseClipboard.
  const ClipboardCloser closer;
  HANDLE mem = GetClipboardData(CF_UNICODETEXT);
  // The content can change between the format check and the open; no handle then counts as no
  // text, not as an error.
  if (mem == nullptr) return std::string();
  const Locked locked(mem);
  if (locked.Data() == nullptr) {
    return core::Fail(core::Errorf("clipboard: can't lock the text: {}", core::LastError()));
  }
  // GlobalSize gives bytes and may exceed the text's own length; FromUTF16 stops at the first 0
  // unit.
  std::size_t units = GlobalSize(mem) / 2;
  bool cut = false;
  if (units > kClipboardReadUnits) {
    units = kClipboardReadUnits;
    cut = true;
  }
  return FromUTF16(std::span(static_cast<const char16_t*>(locked.Data()), units), cut);
}

core::Status winClipboard::SetText(const std::string& text) {
  std::u16string units = core::ToUTF16(ToWindowsNewlines(text));
  // The end mark is part of the copied size: "a\n" becomes a, CR, LF, 0, which is 4 units or 8
  // bytes.
  units.push_back(u'\0');
  const OwnerWindow owner;
  if (auto open = openWith(owner); !open) return core::Fail(open.error());
  const ClipboardCloser closer;
  const std::size_t bytes = units.size() * sizeof(char16_t);
  HGLOBAL mem = GlobalAlloc(GMEM_MOVEABLE, bytes);
  if (mem == nullptr) {
    return core::Fail(core::Errorf("clipboard: can't allocate the text: {}", core::LastError()));
  }
  {
    // The inner scope ends the lock before SetClipboardData, which needs an unlocked block.
    const Locked locked(mem);
    if (locked.Data() == nullptr) {
      // Saved before GlobalFree, which could change the last error.
      const core::Error err = core::LastError();
      GlobalFree(mem);
      return core::Fail(core::Errorf("clipboard: can't lock the text: {}", err));
    }
    std::memcpy(locked.Data(), units.data(), bytes);
  }
  // Emptying makes our window the clipboard's owner, which SetClipboardData relies on. It comes
  // after the block is filled, so a failed allocation or lock leaves the old content in place.
  if (!EmptyClipboard()) {
    const core::Error err = core::LastError();
    GlobalFree(mem);
    return core::Fail(core::Errorf("clipboard: can't empty the clipboard: {}", err));
  }
  if (SetClipboardData(CF_UNICODETEXT, mem) == nullptr) {
    const core::Error err = core::LastError();
    // The block stays ours until SetClipboardData succeeds, so a failure must free it; after
    // success it must not be freed here.
    GlobalFree(mem);
    return core::Fail(core::Errorf("clipboard: can't set the text: {}", err));
  }
  // The clipboard owns the memory now.
  return {};
}

}  // namespace ovrix::transfer
