// The session's user interface on GTK: Windows over the GTK status window,
// consent window, indicator bar and the notice before an unattended session.
#ifndef OVRIX_UI_WINDOWS_GTK_H_
#define OVRIX_UI_WINDOWS_GTK_H_

#include <memory>

#include "core/cancel.h"
#include "ui/app_window_gtk.h"
#include "ui/windows.h"

namespace ovrix::ui {

struct GtkWindowsOptions {
  // How long a consent question stays up; zero: 60 s.
  core::Clock::duration consentLimit{};
};

// view may be null. The consent text never claims that login and admin
// prompts stay hidden from the technician: on X11 they show in the picture
// like any other window.
[[nodiscard]] std::shared_ptr<Windows> NewWindows(std::shared_ptr<StatusView> view,
                                                  GtkWindowsOptions options = {});

}  // namespace ovrix::ui

#endif  // OVRIX_UI_WINDOWS_GTK_H_
