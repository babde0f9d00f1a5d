#include "app/startup_linux.h"

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string_view>
#include <thread>
#include <utility>

#include "agentlog/crash.h"
#include "agentlog/dir.h"
#include "agentlog/file.h"
#include "agentlog/redactor.h"
#include "agentlog/sink.h"
#include "app/crash_linux.h"
#include "app/stop_signals_linux.h"
#include "app/unattended_env.h"
#include "app/wiring_linux.h"
#include "capture/capture.h"
#include "core/log.h"
#include "core/thread.h"
#include "session/session.h"
#include "session/ws.h"
#include "ui/app_window_gtk.h"
#include "ui/console.h"
#include "ui/display_lost_x11.h"
#include "ui/instance_linux.h"
#include "ui/windows_gtk.h"

namespace ovrix::app {
namespace {

using namespace std::chrono_literals;

constexpr char kProduct[] = "OVRIX Connect";
constexpr char kLogName[] = "agent.log";
constexpr std::size_t kConsoleLines = 256;
constexpr auto kQuitLimit = 3s;
constexpr auto kFlushLimit = 500ms;

constexpr char kUsage[] =
    "Usage: ocagent\n"
    "\n"
    "Starts the OVRIX Connect agent, which shows a support code to give to a\n"
    "technician. It takes no options.\n";
constexpr char kNoWindow[] =
    "OVRIX Connect couldn't open its window, so it can't run. Please try again.";
constexpr char kNoServer[] = "This program can't reach its server. Please close it and try again.";

// Where log lines go when there is no log file.
class Discard final : public core::Writer {
 public:
  core::Result<std::size_t> Write(std::string_view data) override { return data.size(); }
};

// The log: the asynchronous writer in front of the file (or of nothing).
struct Log {
  std::shared_ptr<agentlog::File> file;  // null without a log file
  std::shared_ptr<ui::Console> console;

  // Lets the queued lines go out for at most kFlushLimit, then closes the
  // file; later lines go nowhere.
  void Close() {
    console->Close(kFlushLimit);
    core::SetLogSink(nullptr);
    if (file) (void)file->Close();
  }
};

// Steps 5 to 8 of the start-up: the log file, the crash log, the writer in
// front of them, and the banner.
Log openLog(const std::string& stamp) {
  Log log;
  std::optional<core::Error> failed;
  core::Result<std::string> dir = agentlog::Dir();
  if (dir) {
    auto file = agentlog::OpenNamed(*dir, kLogName);
    if (file) {
      log.file = std::move(*file);
    } else {
      failed = file.error();
    }
    if (auto crash = agentlog::OpenCrash(*dir))
      InstallCrashReport(static_cast<int>(crash->Release()));
  } else {
    failed = dir.error();
  }
  std::shared_ptr<core::Writer> out = log.file;
  if (!out) out = std::make_shared<Discard>();
  log.console = std::make_shared<ui::Console>(std::move(out), kConsoleLines);
  // Lines are redacted before they are queued, so no token waits in memory.
  core::SetLogSink(
      std::make_shared<agentlog::WriterSink>(std::make_shared<agentlog::Redactor>(log.console)));
  core::Logf("{} agent {}", kProduct, stamp);
  if (failed) core::Logf("log file: {}", *failed);
  return log;
}

// An argument that looks like an option ends the program: help with 0,
// anything else with 2. Other arguments are ignored.
std::optional<int> parseArgs(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg.size() < 2 || arg[0] != '-') continue;
    const bool help =
        arg == "-h" || arg == "--help" || arg == "-help" || arg == "--h" || arg == "-?";
    if (!help) std::fprintf(stderr, "ocagent: unknown option %s\n", argv[i]);
    std::fputs(kUsage, stderr);
    return help ? 0 : 2;
  }
  return std::nullopt;
}

// The session that a lost X server ends, once it is made.
class LostDisplay {
 public:
  void Set(std::shared_ptr<session::Session> session) {
    std::lock_guard lock(mu_);
    session_ = std::move(session);
  }
  std::shared_ptr<session::Session> Get() {
    std::lock_guard lock(mu_);
    return session_;
  }

 private:
  std::mutex mu_;  // guards session_
  std::shared_ptr<session::Session> session_;
};

}  // namespace

int Main(int argc, char** argv, const BuildSettings& build) {
  if (auto status = parseArgs(argc, argv)) return *status;
  std::optional<session::Unattended> unattended;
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
  capture::MakeDPIAware();

  std::unique_ptr<ui::Instance> instance = ui::Instance::Claim(ui::kInstanceName, true);
  if (!instance) return 0;  // the other copy comes forward instead

  Log log = openLog(build.stamp);

  // Interrupts and termination requests cancel the token from here on,
  // also while the person reads why the agent cannot run.
  std::stop_source stop;
  const StopSignals signals(stop);

  // The end of the program, once, from whichever thread gets there first:
  // the main thread, or the one that finds the X server gone (the windows
  // went with it, so nothing asks them to close then).
  std::shared_ptr<ui::AppWindow> window;
  std::once_flag ended;
  const auto end = [&](bool exiting, bool window_usable) {
    std::call_once(ended, [&] {
      if (exiting) core::Logf("exiting");
      stop.request_stop();
      if (window_usable && window) window->Close();
      log.Close();
    });
  };
  // Logging out, or an X server that ends, takes every connection to it at
  // once: the session, once there is one, still says goodbye within the
  // same limit as when the window closes, and the log is flushed before the
  // process ends. Installed before the first window, so that no moment is
  // left to GTK's own handler.
  LostDisplay lost;
  ui::OnDisplayLost([&lost, &end] {
    core::Logf("the X server is gone, ending");
    if (const std::shared_ptr<session::Session> session = lost.Get()) session->Quit(kQuitLimit);
    end(true, false);
    _exit(0);
  });

  core::Result<std::shared_ptr<ui::AppWindow>> opened = ui::AppWindow::Open(true);
  if (!opened) {
    core::Logf("window: {}", opened.error());
    ui::Alert(kNoWindow, stop.get_token());
    end(false, false);
    return 0;
  }
  window = *opened;
  instance->OnRaise([window] { window->ComeForward(); });
  const std::shared_ptr<ui::Windows> windows = ui::NewWindows(window);
  session::Config cfg = makeConfig(windows);
  if (unattended) {
    core::Logf("unattended mode on (test build)");
    cfg.Unattended = std::move(unattended);
  }
  sweepPartials(cfg.Downloads);

  core::Result<std::unique_ptr<session::WS>> ws = session::DialWS(build.server, std::nullopt);
  if (!ws) {
    core::Logf("{}", ws.error().Message());
    window->Show(ui::Screen{.Status = kNoServer});
    (void)window->Closed().Wait(stop.get_token());
    end(false, true);
    return 0;
  }

  auto session = std::make_shared<session::Session>(
      std::shared_ptr<session::Signaller>(std::move(*ws)), windows, std::move(cfg));
  lost.Set(session);
  std::jthread watcher = core::Joined([window, session, &stop] {
    // The program's own Close at the end also sets Closed, after the token.
    if (!window->Closed().Wait(stop.get_token()) || stop.stop_requested()) return;
    core::Logf("closed by the person at the PC");
    session->Quit(kQuitLimit);
    stop.request_stop();
  });

  (void)session->Run(stop.get_token());

  end(true, true);
  watcher.join();
  return 0;
}

}  // namespace ovrix::app
