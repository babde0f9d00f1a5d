// The session's settings and platform hooks on Linux, in one place: each
// platform function joins the Config here, one line each.
#ifndef OVRIX_APP_WIRING_LINUX_H_
#define OVRIX_APP_WIRING_LINUX_H_

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "session/session.h"
#include "ui/windows.h"

namespace ovrix::app {

// The Config the agent runs with: the WebRTC stack on GStreamer, input
// through XTEST on $DISPLAY (left unset, after logging why, when it cannot be
// had), the CLIPBOARD selection (left unset, after logging why, when it
// cannot be had), the XDG Downloads folder and its free space, the file
// picker (the picker program beside the running executable) and the
// own-window queries of the user interface. Every other field keeps the
// session's default.
[[nodiscard]] session::Config makeConfig(const std::shared_ptr<ui::Windows>& windows);

}  // namespace ovrix::app

#endif  // OVRIX_APP_WIRING_LINUX_H_
