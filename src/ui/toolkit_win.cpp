/*
 * Makes Win32 windows and routes their messages to the handlers in each window's windowSpec.
 * newWindow creates the handle, enters it in a map shared by the process, then places the window
 * and gives it a font; windowProc looks the handle up there to find its window object. messageLoop
 * runs the thread's messages until WM_DESTROY posts the quit message. Handles leave the map when
 * they are destroyed or when their window object is, and messages for a handle outside the map get
 * Windows' default treatment.
 */
#include "ui/toolkit_win.h"

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>

#include "core/log.h"
#include "core/winapi_win.h"
#include "ui/text.h"

namespace ovrix::ui {
namespace {

constexpr std::uintptr_t kArrowCursor = 32512;  // IDC_ARROW
// Moving or sizing a window with these flags neither changes its place in the stack nor takes the
// focus.
constexpr UINT kNoMoveZ = SWP_NOZORDER | SWP_NOACTIVATE;
constexpr DWORD kExcludeFromCapture = 0x11;  // WDA_EXCLUDEFROMCAPTURE
constexpr DWORD kAffinityNone = 0;           // WDA_NONE

// The windows of the process by handle: the only state window threads share.
// Never destroyed, so that a window thread still ending while the process
// exits finds it.
struct handleMap {
  std::mutex mu;  // guards windows
  std::unordered_map<HWND, window*> windows;
};

handleMap& windowsByHandle() {
  static handleMap& map = *new handleMap;
  return map;
}

// The pointer is used after the lock is released. That holds because a window is made, receives
// its messages and is deleted on one thread; the lock guards only the map against other window
// threads.
window* lookup(HWND hwnd) {
  handleMap& map = windowsByHandle();
  std::lock_guard lock(map.mu);
  const auto found = map.windows.find(hwnd);
  return found == map.windows.end() ? nullptr : found->second;
}

void enter(HWND hwnd, window* w) {
  handleMap& map = windowsByHandle();
  std::lock_guard lock(map.mu);
  map.windows[hwnd] = w;
}

// Erasing a handle that isn't there does nothing, so windowProc and the destructor can both call
// this for one window.
void forget(HWND hwnd) {
  handleMap& map = windowsByHandle();
  std::lock_guard lock(map.mu);
  map.windows.erase(hwnd);
}

HINSTANCE module() {
  return GetModuleHandleW(nullptr);
}

int screenWidth() {
  return GetSystemMetrics(SM_CXSCREEN);
}

void setWindowRect(HWND hwnd, const placement& at) {
  SetWindowPos(hwnd, nullptr, at.x, at.y, at.width, at.height, kNoMoveZ);
}

}  // namespace

core::Status registerClass() {
  WNDCLASSEXW wc{};
  wc.cbSize = sizeof wc;
  wc.style = 0;
  wc.lpfnWndProc = windowProc;
  wc.hInstance = module();
  wc.hCursor = LoadCursorW(nullptr, reinterpret_cast<const wchar_t*>(kArrowCursor));
  // Win32 takes a system colour as a brush when it is given as the colour's index plus one.
  wc.hbrBackground = reinterpret_cast<HBRUSH>(static_cast<std::intptr_t>(COLOR_BTNFACE + 1));
  wc.lpszClassName = kWindowClass;
  if (RegisterClassExW(&wc) != 0) return {};
  const DWORD err = GetLastError();
  if (err == ERROR_CLASS_ALREADY_EXISTS) return {};
  return core::Fail(core::Errorf("register window class: {}", core::SystemError(err)));
}

window::window(made, windowSpec spec, HWND hwnd) : spec_(std::move(spec)), hwnd_(hwnd) {}

window::~window() {
  // Out of the map first: this destruction must not post WM_QUIT to a loop
  // that may run again on this thread.
  forget(hwnd_);
  // windowProc no longer finds the handle, so the messages sent by this call reach no handler of a
  // half-destroyed object. The font is a member and goes after this body, once the window that
  // used it is gone.
  if (alive_) DestroyWindow(hwnd_);
}

void window::show() {
  ShowWindow(hwnd_, SW_SHOW);
  SetForegroundWindow(hwnd_);
}

void window::closeFont() {
  font_.reset();
}

void window::destroy() {
  // DestroyWindow sends its messages before it returns, and windowProc clears alive_ on the way,
  // so a second call does nothing. The window object itself stays until its owner deletes it.
  if (alive_) DestroyWindow(hwnd_);
}

void window::messageLoop(bool dialog) {
  MSG msg{};
  for (;;) {
    const BOOL got = GetMessageW(&msg, nullptr, 0, 0);
    // GetMessageW gives -1 on failure despite its BOOL type; testing only for 0 would carry on
    // with a message that was never filled in.
    if (got == 0 || got == -1) return;
    // A message the dialog code has used must not be dispatched again, or the key would act twice.
    if (dialog && IsDialogMessageW(hwnd_, &msg)) continue;
    TranslateMessage(&msg);
    DispatchMessageW(&msg);
  }
}

HWND window::addChild(const wchar_t* className, std::string_view text, DWORD style, int id, int x,
                      int y, int width, int height) {
  auto wide = core::WideString(text);
  if (!wide) return nullptr;
  // For a child window the menu parameter carries the control id, which comes back in WM_COMMAND
  // and reaches onCommand.
  HWND child =
      CreateWindowExW(0, className, wide->c_str(), style | WS_CHILD | WS_VISIBLE, px(x), px(y),
                      px(width), px(height), hwnd_,
                      reinterpret_cast<HMENU>(static_cast<std::intptr_t>(id)), module(), nullptr);
  if (child != nullptr && font_) {
    // A control starts with the system font and must be told of another. It only borrows the
    // handle: the window still owns the font and must keep it while the control draws with it.
    SendMessageW(child, WM_SETFONT, reinterpret_cast<WPARAM>(font_.get()), TRUE);
  }
  return child;
}

HWND window::addText(std::string_view text, int x, int y, int width, int height, DWORD style) {
  std::string lines;
  lines.reserve(text.size());
  for (const char c : text) {
    // Windows controls break lines at "\r\n", so "a\nb" is passed on as "a\r\nb".
    if (c == '\n') lines += '\r';
    lines += c;
  }
  return addChild(kStaticClass, lines, style, 0, x, y, width, height);
}

core::Result<std::unique_ptr<window>> newWindow(windowSpec spec) {
  auto title = core::WideString(spec.title);
  if (!title) return core::Fail(title.error());
  // The DPI is known only once the window exists, so it is created at this first placement and
  // moved to the scaled one further down.
  const placement at = createdPlacement(spec.x, spec.y, spec.width, spec.height, screenWidth());

  HWND hwnd = nullptr;
  DWORD err = 0;
  // A second attempt only when the class went missing in between (another
  // part of the process unregistered it).
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (auto registered = registerClass(); !registered) return core::Fail(registered.error());
    hwnd = CreateWindowExW(spec.exStyle, kWindowClass, title->c_str(), spec.style, at.x, at.y,
                           at.width, at.height, nullptr, nullptr, module(), nullptr);
    if (hwnd != nullptr) break;
    // Read at once, before another call can overwrite the thread's last error.
    err = GetLastError();
    if (err != ERROR_CANNOT_FIND_WND_CLASS) break;
  }
  if (hwnd == nullptr) return core::Fail(core::Errorf("create window: {}", core::SystemError(err)));

  // Messages sent during CreateWindowExW went to DefWindowProcW: the window
  // is in the map only from here on.
  auto made = std::make_unique<window>(window::made{}, std::move(spec), hwnd);
  // Set before anything is scaled, since px() works from dpi_. The spec has been moved into the
  // window, so only made->spec_ may be read from here on.
  made->dpi_ = made->spec_.dpi > 0 ? made->spec_.dpi : dpiOf(hwnd);
  enter(hwnd, made.get());

  const windowSpec& s = made->spec_;
  if (s.place) {
    // The window is in the map by now, so messages caused by this move reach onMessage before
    // newWindow has returned and while font() is still null.
    setWindowRect(hwnd, s.place(made->dpi_));
  } else if (auto scaled = dpiPlacement(s.x, s.y, s.width, s.height, made->dpi_, screenWidth())) {
    setWindowRect(hwnd, *scaled);
  }
  // At 144 DPI the default of 18 becomes 27 pixels. A font that can't be made doesn't fail the
  // window.
  made->font_ = newFont(made->px(s.fontPx == 0 ? kDefaultFontPx : s.fontPx), false);
  return made;
}

fontHandle newFont(int px, bool bold) {
  // A negative height asks for the height of the characters; a positive one would mean the whole
  // line cell, with smaller letters for the same number.
  return fontHandle(CreateFontW(-px, 0, 0, 0, bold ? FW_BOLD : FW_NORMAL, FALSE, FALSE, FALSE,
                                DEFAULT_CHARSET, OUT_DEFAULT_PRECIS, CLIP_DEFAULT_PRECIS,
                                CLEARTYPE_QUALITY, DEFAULT_PITCH | FF_DONTCARE, kFontFace));
}

int dpiOf(HWND hwnd) {
  // Looked up at run time: Windows before 10 (1607) has no GetDpiForWindow.
  using getDpiForWindow = UINT(WINAPI*)(HWND);
  static const auto get = core::ProcAddress<getDpiForWindow>(L"user32.dll", "GetDpiForWindow");
  if (get != nullptr) {
    // GetDpiForWindow answers 0 for a handle that isn't valid, which falls through to the base
    // DPI.
    if (const UINT dpi = get(hwnd); dpi != 0) return static_cast<int>(dpi);
  }
  return kBaseDPI;
}

void keepOutOfCapture(HWND hwnd, bool exclude) {
  if (hwnd == nullptr) return;
  // Looked up at run time: Windows before 7 has no SetWindowDisplayAffinity.
  using setWindowDisplayAffinity = BOOL(WINAPI*)(HWND, DWORD);
  static const auto set =
      core::ProcAddress<setWindowDisplayAffinity>(L"user32.dll", "SetWindowDisplayAffinity");
  std::optional<core::Error> failed;
  if (set == nullptr) {
    failed = core::Error::New("user32 has no SetWindowDisplayAffinity");
  } else if (set(hwnd, exclude ? kExcludeFromCapture : kAffinityNone) == 0) {
    // Must directly follow the failed call, while the thread's last error is still its own.
    failed = core::LastError();
  }
  // A failure to show the window again is dropped without a note; only a failed exclusion is worth
  // logging.
  if (!failed || !exclude) return;
  // Once per process, whichever window fails later.
  static std::atomic<bool> noted{false};
  if (noted.exchange(true)) return;
  core::Logf(
      "this Windows can't keep the {} windows out of the technician's picture ({}); they show in "
      "it",
      kProductName, *failed);
}

LRESULT CALLBACK windowProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  window* w = lookup(hwnd);
  if (w == nullptr) return DefWindowProcW(hwnd, message, wParam, lParam);
  // Reached only when onMessage took WM_DESTROY. Otherwise that case below has already removed the
  // handle, and WM_NCDESTROY goes to the default procedure above.
  if (message == WM_NCDESTROY) {
    // The handle's very last message, even when onMessage took WM_DESTROY:
    // the map and the window object must not outlive the handle.
    forget(hwnd);
    w->alive_ = false;
  }
  const windowSpec& spec = w->spec_;
  if (spec.onMessage) {
    // A result ends the handling here, so an onMessage that takes WM_DESTROY also skips the
    // PostQuitMessage that ends messageLoop. Without a result, spec and w are used again below, so
    // the handler must not delete the window.
    if (const auto result = spec.onMessage(*w, message, wParam, lParam)) return *result;
  }
  switch (message) {
    case WM_DESTROY:
      forget(hwnd);
      w->alive_ = false;
      PostQuitMessage(0);
      return 0;
    case WM_CLOSE:
      if (spec.onClose) spec.onClose(*w);
      // Returning without DefWindowProcW is what keeps the window open, since the default answer
      // to WM_CLOSE is to destroy it.
      return 0;
    case WM_COMMAND:
      // The low 16 bits are the control id. The notification code in the high bits is dropped, so
      // onCommand runs for each kind of notification a control sends this way.
      if (spec.onCommand) spec.onCommand(*w, static_cast<int>(wParam & 0xFFFF));
      return 0;
    case WM_TIMER:
      if (spec.onTimer) spec.onTimer(*w, wParam);
      return 0;
    case kAppMessage:
      if (spec.onApp) spec.onApp(*w);
      return 0;
    default:
      return DefWindowProcW(hwnd, message, wParam, lParam);
  }
}

}  // namespace ovrix::ui
