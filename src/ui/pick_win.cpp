#include "ui/pick_win.h"

#include <windows.h>
// After windows.h, which the dialog headers need.
#include <commdlg.h>
#include <objbase.h>

#include <optional>
#include <stop_token>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "core/cancel.h"
#include "core/thread.h"
#include "core/winapi_win.h"
#include "ui/text.h"
#include "ui/toolkit_win.h"

namespace ovrix::ui {
namespace {

// The dialog's owner: hidden off the screen, topmost, so that the dialog
// comes up above every other window.
constexpr DWORD kOwnerExStyle = WS_EX_TOPMOST | WS_EX_TOOLWINDOW;
constexpr int kOffScreen = -32000;
constexpr DWORD kPathUnits = 32768;
constexpr DWORD kDialogFlags =
    OFN_HIDEREADONLY | OFN_NOCHANGEDIR | OFN_PATHMUSTEXIST | OFN_FILEMUSTEXIST | OFN_EXPLORER;
constexpr char kTitlePrefix[] = "Choose a file to send to ";
// Pairs of name and pattern; the literal's own NUL ends the list.
constexpr wchar_t kFilter[] = L"All files\0*.*\0";

// The thread's COM apartment for as long as the dialog runs: the shell parts
// of the Open dialog expect a single-threaded one. A thread that cannot have
// one still shows the dialog.
class comApartment {
 public:
  comApartment()
      : initialised_(
            SUCCEEDED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE))) {
  }
  comApartment(const comApartment&) = delete;
  comApartment& operator=(const comApartment&) = delete;
  ~comApartment() {
    if (initialised_) CoUninitialize();
  }

 private:
  const bool initialised_;
};

std::wstring dialogTitle(const std::string& technician) {
  if (auto title = core::WideString(kTitlePrefix + CleanName(technician))) return *title;
  return L"Choose a file to send to ";
}

// The dialog thread, from its owner window to the person's answer.
core::Result<std::string> runDialog(const std::stop_token& token, const std::string& technician) {
  const comApartment com;
  core::Result<std::unique_ptr<window>> owner = newWindow({
      .exStyle = kOwnerExStyle,
      .style = WS_POPUP,
      .x = kOffScreen,
      .y = kOffScreen,
      .width = 1,
      .height = 1,
      .onClose = [](window& w) { w.destroy(); },
  });
  if (!owner) return core::Fail(owner.error());
  const HWND hwnd = (*owner)->hwnd();
  ShowWindow(hwnd, SW_SHOWNA);
  if (token.stop_requested()) return std::string();

  std::wstring path(kPathUnits, L'\0');
  const std::wstring title = dialogTitle(technician);
  OPENFILENAMEW ofn{};
  ofn.lStructSize = sizeof ofn;
  ofn.hwndOwner = hwnd;
  ofn.lpstrFilter = kFilter;
  ofn.nFilterIndex = 1;
  ofn.lpstrFile = path.data();
  ofn.nMaxFile = kPathUnits;
  ofn.lpstrTitle = title.c_str();
  ofn.Flags = kDialogFlags;

  BOOL chosen = FALSE;
  DWORD failure = 0;
  {
    // Cancellation closes the owner, and with it the dialog it owns. The
    // callback only posts, and is gone before the owner is.
    const std::stop_callback close(token, [hwnd] { PostMessageW(hwnd, WM_CLOSE, 0, 0); });
    chosen = GetOpenFileNameW(&ofn);
    if (chosen == FALSE) failure = CommDlgExtendedError();
  }
  owner->reset();

  if (chosen != FALSE) {
    if (token.stop_requested()) return core::Fail(core::ErrCancelled);
    if (const auto end = path.find(L'\0'); end != std::wstring::npos) path.resize(end);
    if (path.empty()) return core::Fail(core::Error::New("file dialog returned no path"));
    return core::NarrowString(path);
  }
  if (failure != 0 && !token.stop_requested()) {
    return core::Fail(core::Errorf("file dialog failed: error {}", failure));
  }
  return std::string();
}

}  // namespace

core::Result<std::string> PickFile(std::stop_token token, const std::string& technician) {
  std::optional<core::Result<std::string>> result;
  try {
    // The dialog and its owner live on one thread; joined at the end of the
    // scope, which is when the person has answered.
    const std::jthread thread =
        core::Joined([&result, &token, &technician] { result = runDialog(token, technician); });
  } catch (const std::system_error& e) {
    return core::Fail(core::Errorf("file dialog: {}", e.what()));
  }
  return std::move(*result);
}

}  // namespace ovrix::ui
