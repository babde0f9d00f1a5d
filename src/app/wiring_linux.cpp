#include "app/wiring_linux.h"

#include <memory>
#include <utility>

#include "core/log.h"
#include "input/injector_x11.h"
#include "input/input.h"
#include "rtc/gst_api.h"
#include "ui/own_x11.h"
#include "ui/pick_gtk.h"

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
  cfg.PickFile = &ui::PickFile;
  cfg.OwnWindowAt = &ui::OwnWindowAt;
  cfg.OwnForeground = &ui::OwnForeground;
  cfg.OwnRects = [windows] { return windows->OwnRects(); };
  return cfg;
}

}  // namespace ovrix::app
