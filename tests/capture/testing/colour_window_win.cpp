/*
 * Keeps a coloured window on a thread of its own and lets other threads steer it by messages. Open
 * starts the thread, which creates the window, hands back its handle or an error through a
 * promise, and then runs the message loop. Windows ties painting, the cursor and destruction to
 * the thread that owns the window, so the public methods go through Ask and procedure does the
 * work there. The colour is shared through an atomic that procedure reads when it paints.
 */
#include "capture/testing/colour_window_win.h"

#include <future>
#include <utility>

#include "core/winapi_win.h"

namespace ovrix::capture::testing {
namespace {

constexpr wchar_t kClass[] = L"OvrixTestColourWindow";
constexpr UINT kRepaint = WM_APP + 10;
constexpr UINT kArrow = WM_APP + 11;
constexpr UINT kShowPointer = WM_APP + 12;
constexpr UINT kClose = WM_APP + 13;
constexpr std::uintptr_t kArrowCursor = 32512;  // IDC_ARROW

HCURSOR arrow() {
  return LoadCursorW(nullptr, reinterpret_cast<const wchar_t*>(kArrowCursor));
}

COLORREF colourRef(std::uint32_t rgb) {
  // COLORREF is 0x00BBGGRR, so red and blue change places: 0x123456 becomes 0x563412.
  return ((rgb >> 16) & 0xFF) | (rgb & 0xFF00) | ((rgb & 0xFF) << 16);
}

LRESULT CALLBACK procedure(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  // Null for messages that arrive during CreateWindowExW, before Open's thread has stored the
  // pointer.
  auto* self = reinterpret_cast<ColourWindow*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
  switch (message) {
    case WM_PAINT: {
      PAINTSTRUCT paint;
      HDC dc = BeginPaint(hwnd, &paint);
      HBRUSH brush = CreateSolidBrush(colourRef(self != nullptr ? self->Colour() : 0));
      RECT client;
      GetClientRect(hwnd, &client);
      FillRect(dc, &client, brush);
      DeleteObject(brush);
      EndPaint(hwnd, &paint);
      return 0;
    }
    case kRepaint:
      InvalidateRect(hwnd, nullptr, FALSE);
      // Sends WM_PAINT straight to this procedure; with the flush after it, the drawing has been
      // issued before the sender gets its answer.
      UpdateWindow(hwnd);
      GdiFlush();
      return 0;
    case kArrow:
      SetCursor(arrow());
      return 0;
    case kShowPointer:
      // ShowCursor keeps a count, not a flag: two hides need two shows before the pointer is back.
      ShowCursor(wParam != 0 ? TRUE : FALSE);
      return 0;
    case kClose:
      // Only the owning thread may destroy a window. This sends WM_DESTROY, whose quit message
      // ends the loop.
      DestroyWindow(hwnd);
      return 0;
    case WM_DESTROY:
      PostQuitMessage(0);
      return 0;
    default:
      return DefWindowProcW(hwnd, message, wParam, lParam);
  }
}

}  // namespace

core::Result<std::unique_ptr<ColourWindow>> ColourWindow::Open(int x, int y, int width, int height,
                                                               std::uint32_t rgb) {
  auto window = std::make_unique<ColourWindow>();
  window->rgb_ = rgb;
  std::promise<core::Result<HWND>> made;
  auto ready = made.get_future();
  // The object stays at this address when the unique_ptr is returned, so the thread can keep the
  // pointer.
  ColourWindow* self = window.get();
  window->thread_ = std::thread([self, x, y, width, height, made = std::move(made)]() mutable {
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = procedure;
    wc.hInstance = GetModuleHandleW(nullptr);
    wc.hCursor = arrow();
    wc.lpszClassName = kClass;
    RegisterClassExW(&wc);  // already registered by an earlier window: fine
    HWND hwnd = CreateWindowExW(WS_EX_TOPMOST, kClass, L"", WS_POPUP, x, y, width, height, nullptr,
                                nullptr, wc.hInstance, nullptr);
    if (hwnd == nullptr) {
      made.set_value(core::Fail(core::Errorf("test window: {}", core::LastError())));
      return;
    }
    // Must come before ShowWindow, so that the first paint finds the colour.
    SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(self));
    ShowWindow(hwnd, SW_SHOW);
    SetForegroundWindow(hwnd);
    UpdateWindow(hwnd);
    made.set_value(hwnd);
    MSG msg;
    // Zero means WM_QUIT and -1 an error; both end the loop.
    while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
      TranslateMessage(&msg);
      DispatchMessageW(&msg);
    }
  });
  if (ready.wait_for(kWait) != std::future_status::ready) {
    // The thread is stuck in window creation; nothing better than to wait.
    window->thread_.join();
    return core::Fail(core::Error::New("test window: not made in time"));
  }
  auto hwnd = ready.get();
  if (!hwnd) {
    window->thread_.join();
    return core::Fail(hwnd.error());
  }
  window->hwnd_ = *hwnd;
  return window;
}

ColourWindow::~ColourWindow() {
  // Posting returns at once; the join then waits for the loop to end.
  if (hwnd_ != nullptr) PostMessageW(hwnd_, kClose, 0, 0);
  if (thread_.joinable()) thread_.join();
}

core::Status ColourWindow::Ask(UINT message, WPARAM wParam) {
  DWORD_PTR result = 0;
  const auto limit = static_cast<UINT>(std::chrono::milliseconds(kWait).count());
  if (SendMessageTimeoutW(hwnd_, message, wParam, 0, SMTO_NORMAL, limit, &result) == 0) {
    return core::Fail(core::Errorf("test window: no answer: {}", core::LastError()));
  }
  return {};
}

core::Status ColourWindow::Repaint(std::uint32_t rgb) {
  // Stored before the message goes out, since the paint it causes reads the colour from here.
  rgb_ = rgb;
  return Ask(kRepaint, 0);
}

core::Status ColourWindow::UseArrowPointer() {
  return Ask(kArrow, 0);
}

core::Status ColourWindow::ShowPointer(bool show) {
  return Ask(kShowPointer, show ? 1 : 0);
}

}  // namespace ovrix::capture::testing
