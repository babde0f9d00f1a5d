#include "app/wiring_linux.h"

#include <memory>
#include <stop_token>
#include <string>
#include <utility>

#include "core/log.h"
#include "core/thread.h"
#include "input/injector_x11.h"
#include "input/input.h"
#include "rtc/gst_api.h"
#include "transfer/clipboard_x11.h"
#include "transfer/files.h"
#include "ui/own_x11.h"
#include "ui/pick_linux.h"

namespace ovrix::app {

session::Config makeConfig(const std::shared_ptr<ui::Windows>& windows) {
  session::Config cfg;
  cfg.NewAPI = &rtc::NewGstAPI;
  // Capture and encoding keep the session's defaults (the platform's).
  if (auto injector = input::OpenX11(nullptr)) {
    cfg.Input = std::make_shared<input::State>(std::move(*injector));
  } else {
    // The error says "input: " and why; the session then runs view-only.
    core::Logf("{}", injector.error());
  }
  if (auto clipboard = transfer::OpenX11Clipboard(nullptr)) {
    cfg.Clipboard = std::move(*clipboard);
  } else {
    // Without it the session runs with clipboard sharing off.
    core::Logf("clipboard: {}", clipboard.error());
  }
  cfg.Downloads = &transfer::DownloadsDir;
  cfg.FreeSpace = &transfer::FreeSpace;
  // The chooser runs in the picker program beside the agent; without one
  // every request for a file gets the error, which the session logs.
  cfg.PickFile = [program = ui::PickerBesideSelf()](
                     std::stop_token token,
                     const std::string& technician) -> core::Result<std::string> {
    if (!program) return core::Fail(program.error());
    return ui::PickFile(*program, std::move(token), technician);
  };
  cfg.OwnWindowAt = &ui::OwnWindowAt;
  cfg.OwnForeground = &ui::OwnForeground;
  cfg.OwnRects = [windows] { return windows->OwnRects(); };
  return cfg;
}

}  // namespace ovrix::app
