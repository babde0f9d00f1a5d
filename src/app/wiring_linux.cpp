#include "app/wiring_linux.h"

#include "rtc/gst_api.h"
#include "ui/own_x11.h"
#include "ui/pick_gtk.h"

namespace ovrix::app {

session::Config makeConfig(const std::shared_ptr<ui::Windows>& windows) {
  session::Config cfg;
  cfg.NewAPI = &rtc::NewGstAPI;
  cfg.PickFile = &ui::PickFile;
  cfg.OwnWindowAt = &ui::OwnWindowAt;
  cfg.OwnForeground = &ui::OwnForeground;
  cfg.OwnRects = [windows] { return windows->OwnRects(); };
  return cfg;
}

}  // namespace ovrix::app
