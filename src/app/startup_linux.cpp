#include "app/startup_linux.h"

#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "app/crash_linux.h"
#include "app/stop_signals_linux.h"
#include "app/unattended_env.h"
#include "app/wiring_linux.h"
#include "core/log.h"
#include "session/ws.h"
#include "ui/app_window_gtk.h"
#include "ui/display_lost_x11.h"
#include "ui/instance_linux.h"
#include "ui/windows_gtk.h"

namespace ovrix::app {
namespace {

// The lock file and the listener for a second copy's requests.
class LinuxClaim final : public Claim {
 public:
  explicit LinuxClaim(std::unique_ptr<ui::Instance> instance) : instance_(std::move(instance)) {}
  void OnRaise(std::function<void()> fn) override { instance_->OnRaise(std::move(fn)); }

 private:
  std::unique_ptr<ui::Instance> instance_;
};

}  // namespace

int MainLinux(int argc, char** argv, const BuildSettings& build) {
  std::optional<session::Unattended> unattended;
  Platform platform;
  platform.prepare = [&]() -> std::optional<int> {
    if (build.unattendedFromEnv) {
      core::Result<session::Unattended> u =
          UnattendedFromEnv([](const char* name) -> std::optional<std::string> {
            const char* value = std::getenv(name);
            if (value == nullptr) return std::nullopt;
            return std::string(value);
          });
      if (!u) {
        std::fprintf(stderr, "ocagent: unattended mode: %s\n", u.error().Message().c_str());
        return 1;
      }
      unattended = std::move(*u);
    }
    // Before any thread starts, so that every thread inherits the block and
    // only StopSignals sees these signals.
    BlockStopSignals();
    // A peer that goes away must not end the process through a write.
    signal(SIGPIPE, SIG_IGN);
    // The windows draw without OpenGL, but GDK opens it on X11 to choose its
    // visuals, which with Mesa's software renderer maps some 50 MiB of LLVM
    // into the process. Unless the person set GDK_GL, it stays off.
    setenv("GDK_GL", "disable", 0);
    return std::nullopt;
  };
  platform.claim = []() -> std::unique_ptr<Claim> {
    std::unique_ptr<ui::Instance> instance = ui::Instance::Claim(ui::kInstanceName, true);
    if (!instance) return nullptr;
    return std::make_unique<LinuxClaim>(std::move(instance));
  };
  platform.installCrash = [](agentlog::Handle crash) {
    InstallCrashReport(static_cast<int>(crash.Release()));
  };
  platform.watchStops = [](std::stop_source stop) -> std::shared_ptr<void> {
    return std::make_shared<StopSignals>(std::move(stop));
  };
  // Logging out, or an X server that ends, takes every connection to it at
  // once. Installed before the first window, so that no moment is left to
  // GTK's own handler.
  platform.onDesktopLost = [](std::function<void()> end_now) {
    ui::OnDisplayLost([end_now = std::move(end_now)] {
      core::Logf("the X server is gone, ending");
      end_now();
      _exit(0);
    });
  };
  platform.openWindow = []() -> core::Result<std::shared_ptr<ui::StatusWindow>> {
    core::Result<std::shared_ptr<ui::AppWindow>> opened = ui::AppWindow::Open(true);
    if (!opened) return core::Fail(opened.error());
    return std::shared_ptr<ui::StatusWindow>(std::move(*opened));
  };
  platform.alert = [](const std::string& text, std::stop_token token) {
    ui::Alert(text, std::move(token));
  };
  platform.newWindows = [](std::shared_ptr<ui::StatusWindow> window) {
    return ui::NewWindows(std::move(window));
  };
  platform.makeConfig = [&unattended](const std::shared_ptr<ui::Windows>& windows) {
    session::Config cfg = makeConfig(windows);
    if (unattended) {
      core::Logf("unattended mode on (test build)");
      cfg.Unattended = std::move(unattended);
    }
    return cfg;
  };
  platform.dial =
      [](const std::string& server) -> core::Result<std::shared_ptr<session::Signaller>> {
    core::Result<std::unique_ptr<session::WS>> ws = session::DialWS(server, std::nullopt);
    if (!ws) return core::Fail(ws.error());
    return std::shared_ptr<session::Signaller>(std::move(*ws));
  };
  return Main(argc, argv, build, platform);
}

}  // namespace ovrix::app
