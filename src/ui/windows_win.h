// The session's user interface on Windows: Windows over the Win32 status
// window, consent window and indicator bar.
#ifndef OVRIX_UI_WINDOWS_WIN_H_
#define OVRIX_UI_WINDOWS_WIN_H_

#include <memory>

#include "core/cancel.h"
#include "ui/windows.h"

namespace ovrix::ui {

struct WinWindowsOptions {
  // How long a consent question stays up; zero: 60 s.
  core::Clock::duration consentLimit{};
};

// view may be null. The consent text warns that login and admin prompts
// stay hidden from the technician unless the process runs elevated.
[[nodiscard]] std::shared_ptr<Windows> NewWindows(std::shared_ptr<StatusView> view,
                                                  WinWindowsOptions options = {});

}  // namespace ovrix::ui

#endif  // OVRIX_UI_WINDOWS_WIN_H_
