#include "ui/pick_win.h"

#include <gtest/gtest.h>
#include <windows.h>
// After windows.h, which the dialog headers need.
#include <commdlg.h>
#include <dlgs.h>

#include <chrono>
#include <functional>
#include <future>
#include <stop_token>
#include <string>
#include <thread>

#include "core/cancel.h"
#include "core/winapi_win.h"
#include "ui/own_win.h"

namespace ovrix::ui {
namespace {

using namespace std::chrono_literals;

constexpr auto kLimit = 10s;
constexpr UINT kLimitMs = 10000;

// The Open dialog of this process titled title, once it is there; null
// after kLimit. Polls: the dialog comes up on the picker's thread, which
// tells no one.
HWND WaitForDialog(const std::wstring& title) {
  const auto deadline = std::chrono::steady_clock::now() + kLimit;
  for (;;) {
    HWND found = nullptr;
    while ((found = FindWindowExW(nullptr, found, L"#32770", title.c_str())) != nullptr) {
      DWORD pid = 0;
      GetWindowThreadProcessId(found, &pid);
      if (pid == GetCurrentProcessId() && IsWindowVisible(found) != 0) return found;
    }
    if (std::chrono::steady_clock::now() > deadline) return nullptr;
    std::this_thread::sleep_for(10ms);
  }
}

// PickFile on a thread of its own.
class Picking {
 public:
  explicit Picking(std::string technician)
      : result_(std::async(std::launch::async, [this, technician = std::move(technician)] {
          return PickFile(stop_.get_token(), technician);
        })) {}
  Picking(const Picking&) = delete;
  Picking& operator=(const Picking&) = delete;
  // Never leaves a dialog behind, even when a case failed.
  ~Picking() { stop_.request_stop(); }

  void Cancel() { stop_.request_stop(); }

  // What PickFile gave; a test failure when it has not returned in time.
  std::optional<core::Result<std::string>> Result() {
    if (result_.wait_for(kLimit) != std::future_status::ready) {
      ADD_FAILURE() << "PickFile did not return";
      return std::nullopt;
    }
    return result_.get();
  }

 private:
  std::stop_source stop_;
  std::future<core::Result<std::string>> result_;
};

// A file in the temporary folder, removed at the end.
class TempFile {
 public:
  TempFile() {
    wchar_t folder[MAX_PATH] = {};
    wchar_t file[MAX_PATH] = {};
    if (GetTempPathW(MAX_PATH, folder) != 0 && GetTempFileNameW(folder, L"pck", 0, file) != 0) {
      path_ = file;
    }
  }
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  ~TempFile() {
    if (!path_.empty()) DeleteFileW(path_.c_str());
  }
  const std::wstring& path() const { return path_; }

 private:
  std::wstring path_;
};

void Press(HWND dialog, int id) {
  ASSERT_NE(PostMessageW(dialog, WM_COMMAND, MAKEWPARAM(id, BN_CLICKED),
                         reinterpret_cast<LPARAM>(GetDlgItem(dialog, id))),
            0);
}

TEST(PickFileTest, GivesTheFileThePersonChooses) {
  const TempFile file;
  ASSERT_FALSE(file.path().empty());
  Picking picking("Ann Smith");
  const HWND dialog = WaitForDialog(L"Choose a file to send to Ann Smith");
  ASSERT_NE(dialog, nullptr);
  // The dialog counts as the agent's own window, above all others through
  // its hidden topmost owner.
  EXPECT_TRUE(OwnedHere(dialog));
  const HWND owner = GetWindow(dialog, GW_OWNER);
  ASSERT_NE(owner, nullptr);
  EXPECT_NE(GetWindowLongPtrW(owner, GWL_EXSTYLE) & WS_EX_TOPMOST, 0);

  // The person types the file's name and presses Open.
  HWND name = GetDlgItem(dialog, cmb13);
  if (name == nullptr) name = GetDlgItem(dialog, edt1);
  ASSERT_NE(name, nullptr);
  DWORD_PTR ignored = 0;
  ASSERT_NE(SendMessageTimeoutW(name, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(file.path().c_str()),
                                SMTO_NORMAL, kLimitMs, &ignored),
            0);
  Press(dialog, IDOK);

  const auto result = picking.Result();
  ASSERT_TRUE(result);
  ASSERT_TRUE(*result) << result->error().Message();
  EXPECT_EQ(**result, core::NarrowString(file.path()));
  EXPECT_EQ(IsWindow(owner), 0) << "the owner goes with the dialog";
}

TEST(PickFileTest, CancelledByThePersonOrFromAnotherThreadGivesNoPath) {
  struct Case {
    const char* name;
    std::function<void(Picking&, HWND dialog)> cancel;
  };
  const Case cases[] = {
      {"Cancel pressed", [](Picking&, HWND dialog) { Press(dialog, IDCANCEL); }},
      {"token cancelled", [](Picking& picking, HWND) { picking.Cancel(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A name of nothing but control characters leaves the bare prefix.
    Picking picking("\x01\x02\x1b");
    const HWND dialog = WaitForDialog(L"Choose a file to send to ");
    ASSERT_NE(dialog, nullptr);
    c.cancel(picking, dialog);
    const auto result = picking.Result();
    ASSERT_TRUE(result);
    ASSERT_TRUE(*result) << result->error().Message();
    EXPECT_EQ(**result, "");
    EXPECT_EQ(IsWindow(dialog), 0);
  }
}

TEST(PickFileTest, ACancelledTokenOpensNoDialog) {
  std::stop_source stop;
  stop.request_stop();
  const core::Result<std::string> result = PickFile(stop.get_token(), "Ann");
  ASSERT_TRUE(result) << result.error().Message();
  EXPECT_EQ(*result, "");
}

}  // namespace
}  // namespace ovrix::ui
