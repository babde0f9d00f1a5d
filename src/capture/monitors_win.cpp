#include "capture/monitors_win.h"

#include <windows.h>

#include <cstdint>
#include <mutex>
#include <utility>
#include <vector>

#include "core/winapi_win.h"

namespace ovrix::capture {
namespace {

// DPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE_V2, a pseudo-handle.
constexpr std::intptr_t kPerMonitorAwareV2 = -4;

// Reads one monitor into the list that lParam points to; a monitor whose
// description cannot be read is skipped. Always goes on to the next monitor.
BOOL CALLBACK enumMonitorsProc(HMONITOR handle, HDC, LPRECT, LPARAM list) {
  MONITORINFO info{};
  info.cbSize = sizeof info;
  if (GetMonitorInfoW(handle, &info) != 0) {
    MonitorEntry entry;
    entry.Info.X = info.rcMonitor.left;
    entry.Info.Y = info.rcMonitor.top;
    entry.Info.W = info.rcMonitor.right - info.rcMonitor.left;
    entry.Info.H = info.rcMonitor.bottom - info.rcMonitor.top;
    entry.Info.Primary = (info.dwFlags & MONITORINFOF_PRIMARY) != 0;
    entry.Handle = reinterpret_cast<MonitorHandle>(handle);
    reinterpret_cast<std::vector<MonitorEntry>*>(list)->push_back(entry);
  }
  return TRUE;
}

}  // namespace

void MakeDPIAware() {
  static std::once_flag once;
  std::call_once(once, [] {
    // Looked up at run time: Windows before 10 (1703) does not have it, and
    // then the process simply stays as it is.
    using setProcessDpiAwarenessContext = BOOL(WINAPI*)(HANDLE);
    const auto set = core::ProcAddress<setProcessDpiAwarenessContext>(
        L"user32.dll", "SetProcessDpiAwarenessContext");
    if (set != nullptr) set(reinterpret_cast<HANDLE>(kPerMonitorAwareV2));  // result ignored
  });
}

core::Result<std::vector<MonitorEntry>> enumMonitors() {
  MakeDPIAware();
  // Each listing collects into a list of its own, handed to the callback, so
  // listings on several threads need no lock.
  std::vector<MonitorEntry> entries;
  if (EnumDisplayMonitors(nullptr, nullptr, enumMonitorsProc, reinterpret_cast<LPARAM>(&entries)) ==
      0) {
    return core::Fail(core::Errorf("EnumDisplayMonitors: {}", core::LastError()));
  }
  return entries;
}

core::Result<MonitorEntry> monitorAt(int index) {
  auto listed = enumMonitors();
  if (!listed) return core::Fail(listed.error());
  auto sorted = sortMonitors(std::move(*listed));
  if (!sorted) return core::Fail(sorted.error());
  return monitorAt(*sorted, index);
}

std::optional<Monitor> currentRect(MonitorHandle handle) {
  MONITORINFO info{};
  info.cbSize = sizeof info;
  if (GetMonitorInfoW(reinterpret_cast<HMONITOR>(handle), &info) == 0) return std::nullopt;
  Monitor rect;
  rect.X = info.rcMonitor.left;
  rect.Y = info.rcMonitor.top;
  rect.W = info.rcMonitor.right - info.rcMonitor.left;
  rect.H = info.rcMonitor.bottom - info.rcMonitor.top;
  return rect;
}

}  // namespace ovrix::capture
