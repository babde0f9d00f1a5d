#include "ui/own_win.h"

#include <algorithm>
#include <cstdint>

namespace ovrix::ui {
namespace {

constexpr DWORD kExtendedFrameBounds = 9;  // DWMWA_EXTENDED_FRAME_BOUNDS

using dwmGetWindowAttribute = HRESULT(WINAPI*)(HWND, DWORD, void*, DWORD);

// DwmGetWindowAttribute from the system folder's dwmapi.dll, loaded on first
// use and kept; null when there is none. Loaded at run time, and only from
// the system folder: a dwmapi.dll beside the agent (say, in the Downloads
// folder it was started from) must never be the one that runs.
dwmGetWindowAttribute dwmAttribute() {
  static const dwmGetWindowAttribute get = [] {
    HMODULE dwm = LoadLibraryExW(L"dwmapi.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    if (dwm == nullptr) return dwmGetWindowAttribute{nullptr};
    FARPROC proc = GetProcAddress(dwm, "DwmGetWindowAttribute");
    return reinterpret_cast<dwmGetWindowAttribute>(reinterpret_cast<void (*)()>(proc));
  }();
  return get;
}

std::optional<RECT> frameOf(HWND hwnd) {
  RECT rect{};
  if (const auto get = dwmAttribute(); get != nullptr) {
    if (SUCCEEDED(get(hwnd, kExtendedFrameBounds, &rect, sizeof rect))) return rect;
  }
  if (GetWindowRect(hwnd, &rect) != 0) return rect;
  return std::nullopt;
}

}  // namespace

bool OwnedHere(HWND hwnd) {
  if (hwnd == nullptr) return false;
  HWND root = GetAncestor(hwnd, GA_ROOT);
  if (root == nullptr) root = hwnd;
  DWORD pid = 0;
  GetWindowThreadProcessId(root, &pid);
  return pid != 0 && pid == GetCurrentProcessId();
}

bool OwnWindowAt(session::ScreenPoint point, bool known) {
  if (known && OwnedHere(WindowFromPoint(POINT{point.X, point.Y}))) return true;
  POINT cursor{};
  if (GetCursorPos(&cursor) == 0) return false;
  return OwnedHere(WindowFromPoint(cursor));
}

bool OwnForeground() {
  return OwnedHere(GetForegroundWindow());
}

std::optional<session::ScreenRect> ShownRectOf(HWND hwnd) {
  if (hwnd == nullptr || IsWindowVisible(hwnd) == 0 || IsIconic(hwnd) != 0) return std::nullopt;
  const std::optional<RECT> rect = frameOf(hwnd);
  if (!rect) return std::nullopt;
  const LONG left = std::min(rect->left, rect->right);
  const LONG top = std::min(rect->top, rect->bottom);
  return session::ScreenRect{
      .X = static_cast<std::int32_t>(left),
      .Y = static_cast<std::int32_t>(top),
      .W = static_cast<std::int32_t>(std::max(rect->left, rect->right) - left),
      .H = static_cast<std::int32_t>(std::max(rect->top, rect->bottom) - top)};
}

}  // namespace ovrix::ui
