/*
 * Supplies the Windows side of the start-up: a table of hooks that Main calls in its own order,
 * and the session configuration that one of them builds. The caller's network parts take two
 * paths: dial becomes a hook itself, while newAPI reaches the session through makeConfig. The
 * prepare and onDesktopLost hooks stay empty, which Main tests for before calling them.
 */
#include "app/startup_win.h"

#include <memory>
#include <stop_token>
#include <utility>

#include "app/crash_win.h"
#include "app/stop_requests_win.h"
#include "input/injector_win.h"
#include "input/input.h"
#include "transfer/clipboard_win.h"
#include "transfer/files.h"
#include "ui/console_win.h"
#include "ui/instance_win.h"
#include "ui/own_win.h"
#include "ui/pick_win.h"
#include "ui/status_win.h"
#include "ui/windows_win.h"

namespace ovrix::app {

session::Config MakeConfigWin(const std::shared_ptr<ui::Windows>& windows, const Network& network) {
  session::Config cfg;
  cfg.NewAPI = network.newAPI;
  // Capture and encoding keep the session's defaults (the platform's).
  cfg.Input = std::make_shared<input::State>(input::NewSendInput());
  cfg.Clipboard = std::make_shared<transfer::winClipboard>();
  // Main also gives this function to SweepPartials, before the configuration moves into the
  // session.
  cfg.Downloads = &transfer::DownloadsDir;
  cfg.FreeSpace = &transfer::FreeSpace;
  cfg.PickFile = &ui::PickFile;
  cfg.OwnWindowAt = &ui::OwnWindowAt;
  cfg.OwnForeground = &ui::OwnForeground;
  // The captured shared_ptr keeps windows alive as long as this callback exists.
  cfg.OwnRects = [windows] { return windows->OwnRects(); };
  return cfg;
}

Platform WindowsPlatform(Network network) {
  Platform platform;
  // A second copy finds the first by its status window and raises it itself.
  platform.claim = []() -> std::unique_ptr<Claim> {
    // Any result but ours gives null, on which Main returns 0 before opening the log.
    if (ui::ClaimInstance(ui::kInstanceName, true) != ui::claimResult::ours) return nullptr;
    return std::make_unique<Claim>();
  };
  platform.quietConsole = &ui::DisableQuickEdit;
  // Release hands the handle over, since the crash handlers need it until the process ends.
  platform.installCrash = [](agentlog::Handle crash) { InstallCrashReport(crash.Release()); };
  platform.watchStops = [](std::stop_source stop) -> std::shared_ptr<void> {
    return std::make_shared<StopRequests>(std::move(stop));
  };
  platform.openWindow = []() -> core::Result<std::shared_ptr<ui::StatusWindow>> {
    core::Result<std::shared_ptr<ui::AppWindow>> opened = ui::AppWindow::Open(true);
    if (!opened) return core::Fail(opened.error());
    return std::shared_ptr<ui::StatusWindow>(std::move(*opened));
  };
  // A message box cannot be given up on from another thread; the person
  // dismisses it.
  platform.alert = [](const std::string& text, std::stop_token) { ui::Alert(text); };
  platform.newWindows = [](std::shared_ptr<ui::StatusWindow> window) {
    return ui::NewWindows(std::move(window));
  };
  // Captured by value: the parameter is gone by the time Main calls this hook.
  platform.makeConfig = [network](const std::shared_ptr<ui::Windows>& windows) {
    return MakeConfigWin(windows, network);
  };
  platform.dial = std::move(network.dial);
  return platform;
}

}  // namespace ovrix::app
