// ovrix_e2e_desk_win: the desktop and the person at the PC for the
// end-to-end run of the Windows agent under Wine, as one small Win32 program
// driven through its standard input. It speaks the same line protocol as the
// X11 desk (desk/desk_x11.cpp), for the commands a Windows run needs.
//
// Its window covers the whole screen and stays below every other window,
// and it paints on it what it is told: solid rectangles (the known content
// the viewer must see) and a bar that keeps moving across a rectangle. It
// reports the mouse buttons and keys that reach that window, so a test sees
// the technician's input land through SendInput. And it acts for the person
// at the PC: it lists the top-level windows with their titles and controls,
// and clicks at a point of the screen through SendInput, as a mouse would.
//
// Commands, one a line; each is answered by one JSON line that has "ok"
// (true, or false with "error"):
//
//   fill X Y W H RRGGBB      paint a rectangle (on the screen when answered)
//   motion X Y W H           start a bar moving across the rectangle, 60 steps a second
//   motion off               stop it (the rectangle keeps its last picture)
//   windows                  "windows": the visible top-level windows, topmost
//                            last, with id, title, x, y, w, h, override (no
//                            caption: a popup such as the indicator bar) and
//                            controls (each child's class, text, x, y, w, h,
//                            on the screen)
//   pointer                  "x", "y": where the pointer is
//   pixel X Y                "rgb": the colour on the screen there, as RRGGBB
//   click X Y [BUTTON]       move the pointer there and click (1 left, 2
//                            middle, 3 right; left by default)
//   close WINDOW             ask WINDOW to close (WM_CLOSE), as its close box does
//   quit
//
// Events of its own window come as JSON lines with "event": "button" (with
// "button", "down", "x", "y") and "key" (with "key": the lower-case letter or
// digit, or the X keysym name of a few others, "Return", "Escape"...; and
// "down"). The first line, once the window is up, is
// {"ready":true,"width":W,"height":H}.
#include <windows.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

namespace {

using Json = nlohmann::json;

constexpr wchar_t kClass[] = L"OvrixE2EDesk";
constexpr wchar_t kTitle[] = L"ovrix-e2e-desk";
constexpr UINT kCommand = WM_APP + 1;  // lParam: the command line (std::string*)
constexpr UINT_PTR kMotionTimer = 1;
constexpr UINT kMotionStepMs = 16;
constexpr int kBarWidth = 40;
constexpr int kBarStep = 12;
// How long a window of another program may take to tell its text.
constexpr UINT kTextLimitMs = 1000;

void emit(const Json& line) {
  std::cout << line.dump() << '\n' << std::flush;
}

Json failure(const std::string& why) {
  return Json{{"ok", false}, {"error", why}};
}

std::string utf8(const std::wstring& wide) {
  if (wide.empty()) return {};
  const int size = WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()),
                                       nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(size), '\0');
  WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), out.data(), size,
                      nullptr, nullptr);
  return out;
}

// "RRGGBB" as a COLORREF.
std::optional<COLORREF> parseRgb(const std::string& hex) {
  std::uint32_t rgb = 0;
  const auto [end, err] = std::from_chars(hex.data(), hex.data() + hex.size(), rgb, 16);
  if (hex.size() != 6 || err != std::errc() || end != hex.data() + hex.size()) return std::nullopt;
  return RGB((rgb >> 16) & 0xFF, (rgb >> 8) & 0xFF, rgb & 0xFF);
}

std::string hexOf(COLORREF colour) {
  char text[7];
  std::snprintf(text, sizeof text, "%02x%02x%02x", GetRValue(colour), GetGValue(colour),
                GetBValue(colour));
  return text;
}

// The name a test knows a virtual key by: the X keysym names the X11 desk
// reports, for the keys the tests press.
std::string keyName(WPARAM vk) {
  if (vk >= 'A' && vk <= 'Z') return std::string(1, static_cast<char>('a' + (vk - 'A')));
  if (vk >= '0' && vk <= '9') return std::string(1, static_cast<char>(vk));
  switch (vk) {
    case VK_RETURN:
      return "Return";
    case VK_ESCAPE:
      return "Escape";
    case VK_TAB:
      return "Tab";
    case VK_SPACE:
      return "space";
    case VK_BACK:
      return "BackSpace";
    case VK_SHIFT:
    case VK_LSHIFT:
      return "Shift_L";
    case VK_RSHIFT:
      return "Shift_R";
    case VK_CONTROL:
    case VK_LCONTROL:
      return "Control_L";
    case VK_RCONTROL:
      return "Control_R";
    case VK_MENU:
    case VK_LMENU:
      return "Alt_L";
    default:
      break;
  }
  char text[16];
  std::snprintf(text, sizeof text, "vk_%02x", static_cast<unsigned>(vk));
  return text;
}

std::string windowText(HWND hwnd) {
  wchar_t text[512] = {};
  DWORD_PTR length = 0;
  if (SendMessageTimeoutW(hwnd, WM_GETTEXT, std::size(text), reinterpret_cast<LPARAM>(text),
                          SMTO_ABORTIFHUNG, kTextLimitMs, &length) == 0)
    return {};
  return utf8(std::wstring(text, length));
}

Json rectOf(Json entry, HWND hwnd) {
  RECT r{};
  GetWindowRect(hwnd, &r);
  entry["x"] = r.left;
  entry["y"] = r.top;
  entry["w"] = r.right - r.left;
  entry["h"] = r.bottom - r.top;
  return entry;
}

BOOL CALLBACK addControl(HWND child, LPARAM list) {
  if (!IsWindowVisible(child)) return TRUE;
  wchar_t cls[64] = {};
  GetClassNameW(child, cls, std::size(cls));
  reinterpret_cast<Json*>(list)->push_back(
      rectOf({{"class", utf8(cls)}, {"text", windowText(child)}}, child));
  return TRUE;
}

BOOL CALLBACK addWindow(HWND hwnd, LPARAM list) {
  if (!IsWindowVisible(hwnd)) return TRUE;
  const auto style = static_cast<DWORD>(GetWindowLongPtrW(hwnd, GWL_STYLE));
  Json controls = Json::array();
  EnumChildWindows(hwnd, addControl, reinterpret_cast<LPARAM>(&controls));
  reinterpret_cast<Json*>(list)->push_back(rectOf({{"id", reinterpret_cast<std::uintptr_t>(hwnd)},
                                                   {"title", windowText(hwnd)},
                                                   {"override", (style & WS_CAPTION) != WS_CAPTION},
                                                   {"controls", std::move(controls)}},
                                                  hwnd));
  return TRUE;
}

struct Rect {
  int X = 0;
  int Y = 0;
  int W = 0;
  int H = 0;
};

class Desk {
 public:
  Desk(HWND hwnd, int width, int height) : hwnd_(hwnd), width_(width), height_(height) {
    HDC screen = GetDC(hwnd_);
    memory_ = CreateCompatibleDC(screen);
    bitmap_ = CreateCompatibleBitmap(screen, width_, height_);
    ReleaseDC(hwnd_, screen);
    old_ = SelectObject(memory_, bitmap_);
    RECT all{0, 0, width_, height_};
    FillRect(memory_, &all, static_cast<HBRUSH>(GetStockObject(BLACK_BRUSH)));
  }

  Desk(const Desk&) = delete;
  Desk& operator=(const Desk&) = delete;

  ~Desk() {
    SelectObject(memory_, old_);
    DeleteObject(bitmap_);
    DeleteDC(memory_);
  }

  void Paint() {
    PAINTSTRUCT paint;
    HDC dc = BeginPaint(hwnd_, &paint);
    const RECT& r = paint.rcPaint;
    BitBlt(dc, r.left, r.top, r.right - r.left, r.bottom - r.top, memory_, r.left, r.top, SRCCOPY);
    EndPaint(hwnd_, &paint);
  }

  void Run(const std::string& line) {
    std::istringstream in(line);
    std::string verb;
    in >> verb;
    if (verb == "fill") {
      Rect r;
      std::string hex;
      in >> r.X >> r.Y >> r.W >> r.H >> hex;
      const std::optional<COLORREF> colour = parseRgb(hex);
      if (!in || !colour || r.W <= 0 || r.H <= 0) return emit(failure("fill X Y W H RRGGBB"));
      fill(r, *colour);
      emit({{"ok", true}});
    } else if (verb == "motion") {
      std::string first;
      in >> first;
      if (first == "off") {
        KillTimer(hwnd_, kMotionTimer);
        motion_.reset();
        return emit({{"ok", true}});
      }
      Rect r;
      std::istringstream(first) >> r.X;
      in >> r.Y >> r.W >> r.H;
      if (!in || r.W <= kBarWidth || r.H <= 0) return emit(failure("motion X Y W H | motion off"));
      motion_ = r;
      barX_ = 0;
      SetTimer(hwnd_, kMotionTimer, kMotionStepMs, nullptr);
      emit({{"ok", true}});
    } else if (verb == "windows") {
      Json list = Json::array();
      EnumWindows(addWindow, reinterpret_cast<LPARAM>(&list));
      // EnumWindows goes from the top of the stack down.
      std::reverse(list.begin(), list.end());
      emit({{"ok", true}, {"windows", std::move(list)}});
    } else if (verb == "pointer") {
      POINT p{};
      GetCursorPos(&p);
      emit({{"ok", true}, {"x", p.x}, {"y", p.y}});
    } else if (verb == "pixel") {
      int x = 0;
      int y = 0;
      in >> x >> y;
      if (!in) return emit(failure("pixel X Y"));
      HDC screen = GetDC(nullptr);
      const COLORREF colour = GetPixel(screen, x, y);
      ReleaseDC(nullptr, screen);
      if (colour == CLR_INVALID) return emit(failure("pixel: outside the screen"));
      emit({{"ok", true}, {"rgb", hexOf(colour)}});
    } else if (verb == "click") {
      int x = 0;
      int y = 0;
      int button = 1;
      in >> x >> y;
      if (!in) return emit(failure("click X Y [BUTTON]"));
      if (!(in >> button)) button = 1;
      if (button < 1 || button > 3) return emit(failure("click: BUTTON is 1, 2 or 3"));
      click(x, y, button);
    } else if (verb == "close") {
      std::uintptr_t id = 0;
      in >> id;
      const HWND target = reinterpret_cast<HWND>(id);
      if (!in || !IsWindow(target)) return emit(failure("close WINDOW: no such window"));
      PostMessageW(target, WM_CLOSE, 0, 0);
      emit({{"ok", true}});
    } else if (verb == "quit") {
      DestroyWindow(hwnd_);
    } else {
      emit(failure("unknown command: " + verb));
    }
  }

  void StepMotion() {
    if (!motion_) return;
    const Rect& r = *motion_;
    fill(r, RGB(0x40, 0x40, 0x40));
    fill({r.X + barX_, r.Y, kBarWidth, r.H}, RGB(0xf0, 0xf0, 0xf0));
    barX_ = (barX_ + kBarStep) % (r.W - kBarWidth);
  }

 private:
  void fill(const Rect& r, COLORREF colour) {
    HBRUSH brush = CreateSolidBrush(colour);
    RECT area{r.X, r.Y, r.X + r.W, r.Y + r.H};
    FillRect(memory_, &area, brush);
    DeleteObject(brush);
    InvalidateRect(hwnd_, &area, FALSE);
    UpdateWindow(hwnd_);
    GdiFlush();
  }

  void click(int x, int y, int button) {
    static constexpr DWORD kDown[] = {MOUSEEVENTF_LEFTDOWN, MOUSEEVENTF_MIDDLEDOWN,
                                      MOUSEEVENTF_RIGHTDOWN};
    static constexpr DWORD kUp[] = {MOUSEEVENTF_LEFTUP, MOUSEEVENTF_MIDDLEUP, MOUSEEVENTF_RIGHTUP};
    INPUT inputs[3]{};
    for (INPUT& input : inputs)
      input.type = INPUT_MOUSE;
    // Absolute coordinates run from 0 to 65535 across the primary screen.
    inputs[0].mi.dx = static_cast<LONG>((x * 65535LL + width_ / 2) / (width_ - 1));
    inputs[0].mi.dy = static_cast<LONG>((y * 65535LL + height_ / 2) / (height_ - 1));
    inputs[0].mi.dwFlags = MOUSEEVENTF_MOVE | MOUSEEVENTF_ABSOLUTE;
    inputs[1].mi.dwFlags = kDown[button - 1];
    inputs[2].mi.dwFlags = kUp[button - 1];
    if (SendInput(3, inputs, sizeof(INPUT)) != 3) {
      return emit(
          failure("click: SendInput failed (error " + std::to_string(GetLastError()) + ")"));
    }
    emit({{"ok", true}});
  }

  HWND hwnd_;
  int width_;
  int height_;
  HDC memory_ = nullptr;
  HBITMAP bitmap_ = nullptr;
  HGDIOBJ old_ = nullptr;
  std::optional<Rect> motion_;
  int barX_ = 0;
};

void buttonEvent(int button, bool down, LPARAM lParam, HWND hwnd) {
  POINT p{static_cast<short>(LOWORD(lParam)), static_cast<short>(HIWORD(lParam))};
  ClientToScreen(hwnd, &p);
  emit({{"event", "button"}, {"button", button}, {"down", down}, {"x", p.x}, {"y", p.y}});
}

LRESULT CALLBACK procedure(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  auto* desk = reinterpret_cast<Desk*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
  switch (message) {
    case WM_PAINT:
      if (desk == nullptr) break;
      desk->Paint();
      return 0;
    case WM_ERASEBKGND:
      return 1;
    case kCommand:
      if (desk != nullptr) desk->Run(*reinterpret_cast<const std::string*>(lParam));
      return 0;
    case WM_TIMER:
      if (desk != nullptr && wParam == kMotionTimer) desk->StepMotion();
      return 0;
    // Below every other window, even once it is active.
    case WM_WINDOWPOSCHANGING: {
      auto* pos = reinterpret_cast<WINDOWPOS*>(lParam);
      if ((pos->flags & SWP_NOZORDER) == 0) pos->hwndInsertAfter = HWND_BOTTOM;
      return 0;
    }
    case WM_LBUTTONDOWN:
      buttonEvent(1, true, lParam, hwnd);
      return 0;
    case WM_LBUTTONUP:
      buttonEvent(1, false, lParam, hwnd);
      return 0;
    case WM_MBUTTONDOWN:
      buttonEvent(2, true, lParam, hwnd);
      return 0;
    case WM_MBUTTONUP:
      buttonEvent(2, false, lParam, hwnd);
      return 0;
    case WM_RBUTTONDOWN:
      buttonEvent(3, true, lParam, hwnd);
      return 0;
    case WM_RBUTTONUP:
      buttonEvent(3, false, lParam, hwnd);
      return 0;
    case WM_KEYDOWN:
    case WM_SYSKEYDOWN:
    case WM_KEYUP:
    case WM_SYSKEYUP:
      emit({{"event", "key"},
            {"key", keyName(wParam)},
            {"down", message == WM_KEYDOWN || message == WM_SYSKEYDOWN}});
      return 0;
    case WM_DESTROY:
      PostQuitMessage(0);
      return 0;
    default:
      break;
  }
  return DefWindowProcW(hwnd, message, wParam, lParam);
}

}  // namespace

int main() {
  // Coordinates are the screen's own pixels, whatever the DPI setting.
  SetProcessDPIAware();
  const int width = GetSystemMetrics(SM_CXSCREEN);
  const int height = GetSystemMetrics(SM_CYSCREEN);
  WNDCLASSEXW wc{};
  wc.cbSize = sizeof wc;
  wc.lpfnWndProc = procedure;
  wc.hInstance = GetModuleHandleW(nullptr);
  wc.hCursor = LoadCursorW(nullptr, reinterpret_cast<const wchar_t*>(32512));  // IDC_ARROW
  wc.lpszClassName = kClass;
  if (RegisterClassExW(&wc) == 0) {
    std::cerr << "ovrix_e2e_desk_win: RegisterClassExW failed (" << GetLastError() << ")\n";
    return 1;
  }
  HWND hwnd = CreateWindowExW(0, kClass, kTitle, WS_POPUP, 0, 0, width, height, nullptr, nullptr,
                              wc.hInstance, nullptr);
  if (hwnd == nullptr) {
    std::cerr << "ovrix_e2e_desk_win: CreateWindowExW failed (" << GetLastError() << ")\n";
    return 1;
  }
  Desk desk(hwnd, width, height);
  SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(&desk));
  ShowWindow(hwnd, SW_SHOWNOACTIVATE);
  UpdateWindow(hwnd);
  emit({{"ready", true}, {"width", width}, {"height", height}});

  // Commands are read on a thread of their own and run on the window's,
  // one at a time; the end of the input ends the program.
  std::thread reader([hwnd] {
    std::string line;
    while (std::getline(std::cin, line)) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      SendMessageW(hwnd, kCommand, 0, reinterpret_cast<LPARAM>(&line));
      if (line == "quit") return;
    }
    PostMessageW(hwnd, WM_CLOSE, 0, 0);
  });

  MSG msg;
  while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
    TranslateMessage(&msg);
    DispatchMessageW(&msg);
  }
  SetWindowLongPtrW(hwnd, GWLP_USERDATA, 0);
  reader.detach();  // may still wait for a line that never comes
  return 0;
}
