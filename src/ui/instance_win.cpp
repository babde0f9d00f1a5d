#include "ui/instance_win.h"

#include <mutex>
#include <vector>

#include "core/winapi_win.h"
#include "ui/text.h"
#include "ui/toolkit_win.h"

namespace ovrix::ui {
namespace {

// Windows of the class looked at, at most: a bound on a desktop full of
// windows that merely share the title.
constexpr int kMostWindows = 64;

// Handles that stay open for the life of the process (the claim). Never
// destroyed and never closed: Windows releases them at exit.
void keepForProcess(HANDLE handle) {
  static std::mutex& mu = *new std::mutex;
  static std::vector<HANDLE>& kept = *new std::vector<HANDLE>;
  std::lock_guard lock(mu);
  kept.push_back(handle);
}

}  // namespace

claimResult ClaimInstance(const std::string& name, bool raise) {
  const core::Result<std::wstring> wide = core::WideString(name);
  if (!wide) return claimResult::ours;
  HANDLE mutex = CreateMutexW(nullptr, FALSE, wide->c_str());
  const DWORD err = GetLastError();
  if (mutex == nullptr) return claimResult::ours;
  if (err == ERROR_ALREADY_EXISTS) {
    CloseHandle(mutex);
    return raise && RaiseOtherCopy() ? claimResult::otherRaised : claimResult::other;
  }
  keepForProcess(mutex);
  return claimResult::ours;
}

bool RaiseOtherCopy() {
  const core::Result<std::wstring> title = core::WideString(kProductName);
  if (!title) return false;
  HWND found = nullptr;
  for (int i = 0; i < kMostWindows; ++i) {
    found = FindWindowExW(nullptr, found, kWindowClass, title->c_str());
    if (found == nullptr) return false;
    if ((GetWindowLongPtrW(found, GWL_EXSTYLE) & WS_EX_APPWINDOW) == 0) continue;
    DWORD pid = 0;
    GetWindowThreadProcessId(found, &pid);
    // Lets that process take the foreground, which this one (just started
    // by the person) may give.
    if (pid != 0) AllowSetForegroundWindow(pid);
    return PostMessageW(found, kRaiseMessage, 0, 0) != 0;
  }
  return false;
}

}  // namespace ovrix::ui
