#include "ui/instance_win.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>

#include "core/winapi_win.h"
#include "ui/toolkit_win.h"

namespace ovrix::ui {
namespace {

using namespace std::chrono_literals;

constexpr DWORD kLimitMs = 20000;
// Set in the environment of the second copy: the name it claims.
constexpr wchar_t kSecondCopy[] = L"OVRIX_INSTANCE_SECOND_COPY";
// The second copy exits with this plus what its claim gave.
constexpr int kExitBase = 40;

// The second copy: this program run again with the name in its environment.
// It claims the name before any test runs and exits with the claim's answer.
[[maybe_unused]] const bool kRanAsSecondCopy = [] {
  const char* name = std::getenv("OVRIX_INSTANCE_SECOND_COPY");
  if (name == nullptr) return false;
  std::exit(kExitBase + static_cast<int>(ClaimInstance(name, true)));
}();

struct handleClose {
  void operator()(HANDLE handle) const { CloseHandle(handle); }
};
using ownedHandle = std::unique_ptr<std::remove_pointer_t<HANDLE>, handleClose>;

// Runs the second copy for name and gives its exit status, handling this
// thread's messages meanwhile (the first copy's windows live on it); -1
// when it cannot be run or does not end in time.
int RunSecondCopy(const std::string& name) {
  wchar_t self[MAX_PATH] = {};
  if (GetModuleFileNameW(nullptr, self, MAX_PATH) == 0) return -1;
  std::wstring command = L"\"" + std::wstring(self) + L"\"";
  const auto wide = core::WideString(name);
  if (!wide || SetEnvironmentVariableW(kSecondCopy, wide->c_str()) == 0) return -1;
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION info{};
  const BOOL made = CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr,
                                   nullptr, &startup, &info);
  SetEnvironmentVariableW(kSecondCopy, nullptr);
  if (made == 0) return -1;
  const ownedHandle process(info.hProcess);
  const ownedHandle thread(info.hThread);

  const ULONGLONG deadline = GetTickCount64() + kLimitMs;
  for (;;) {
    const ULONGLONG now = GetTickCount64();
    if (now >= deadline) return -1;
    HANDLE waited = process.get();
    const DWORD woke = MsgWaitForMultipleObjects(1, &waited, FALSE,
                                                 static_cast<DWORD>(deadline - now), QS_ALLINPUT);
    MSG msg{};
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE) != 0)
      DispatchMessageW(&msg);
    if (woke == WAIT_OBJECT_0) break;
    if (woke != WAIT_OBJECT_0 + 1) return -1;
  }
  DWORD status = 0;
  if (GetExitCodeProcess(process.get(), &status) == 0) return -1;
  return static_cast<int>(status);
}

// A window of the first copy, counting the requests to come forward.
struct FirstCopyWindow {
  explicit FirstCopyWindow(DWORD exStyle) {
    auto made = newWindow(
        {.exStyle = exStyle,
         .style = WS_POPUP,
         .title = "OVRIX Connect",
         .x = 300,
         .y = 300,
         .width = 200,
         .height = 100,
         .onMessage = [this](window&, UINT message, WPARAM, LPARAM) -> std::optional<LRESULT> {
           if (message != kRaiseMessage) return std::nullopt;
           ++raised;
           return 0;
         }});
    if (!made) {
      ADD_FAILURE() << made.error().Message();
      return;
    }
    w = std::move(*made);
    ShowWindow(w->hwnd(), SW_SHOWNA);
  }
  std::unique_ptr<window> w;
  int raised = 0;
};

TEST(InstanceTest, ASecondCopyRaisesTheFirstsStatusWindowAndYields) {
  const std::string name = "Local\\OVRIX Connect test " + std::to_string(GetCurrentProcessId());
  ASSERT_EQ(ClaimInstance(name, true), claimResult::ours);
  // The claim is the process's for good.
  EXPECT_EQ(ClaimInstance(name, false), claimResult::other);
  EXPECT_EQ(ClaimInstance(name + " 2", false), claimResult::ours) << "another name";

  // The status window, and above it the indicator, with the same class and
  // title but no taskbar button.
  FirstCopyWindow status(WS_EX_APPWINDOW);
  FirstCopyWindow bar(WS_EX_TOPMOST | WS_EX_TOOLWINDOW);
  ASSERT_TRUE(status.w && bar.w);

  EXPECT_EQ(RunSecondCopy(name), kExitBase + static_cast<int>(claimResult::otherRaised));
  EXPECT_EQ(status.raised, 1);
  EXPECT_EQ(bar.raised, 0);

  // Without a status window the second copy yields all the same.
  status.w.reset();
  EXPECT_EQ(RunSecondCopy(name), kExitBase + static_cast<int>(claimResult::other));
  EXPECT_EQ(bar.raised, 0);
}

}  // namespace
}  // namespace ovrix::ui
