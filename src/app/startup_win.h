// The agent's start-up on Windows: the platform's hooks of the start-up, and
// the session's settings and platform hooks.
#ifndef OVRIX_APP_STARTUP_WIN_H_
#define OVRIX_APP_STARTUP_WIN_H_

#include <functional>
#include <memory>
#include <string>

#include "app/startup.h"
#include "core/error.h"
#include "rtc/rtc.h"
#include "session/session.h"
#include "session/signaller.h"
#include "ui/windows.h"

namespace ovrix::app {

// The network side of the agent: the signalling client and the WebRTC stack.
struct Network {
  std::function<core::Result<std::shared_ptr<session::Signaller>>(const std::string& server)> dial;
  std::function<core::Result<std::shared_ptr<rtc::API>>()> newAPI;
};

// The Config on Windows: the network's WebRTC stack, SendInput, the Windows
// clipboard, the Downloads folder and its free space, the Open dialog as the
// file picker, and the own-window queries of the user interface. Every
// other field keeps the session's default.
[[nodiscard]] session::Config MakeConfigWin(const std::shared_ptr<ui::Windows>& windows,
                                            const Network& network);

// The start-up's hooks on Windows: the "Local\OVRIX Connect agent" claim, the
// console's quick-edit off, the crash report, the console's stop requests,
// the Win32 status window, consent window and indicator bar, and the
// network as given.
[[nodiscard]] Platform WindowsPlatform(Network network);

}  // namespace ovrix::app

#endif  // OVRIX_APP_STARTUP_WIN_H_
