#include "app/startup.h"

#include <cstdio>
#include <memory>
#include <mutex>
#include <string_view>
#include <thread>
#include <utility>

#include "agentlog/crash.h"
#include "agentlog/dir.h"
#include "agentlog/file.h"
#include "agentlog/redactor.h"
#include "agentlog/sink.h"
#include "capture/capture.h"
#include "core/log.h"
#include "core/thread.h"
#include "transfer/files.h"
#include "ui/console.h"

namespace ovrix::app {
namespace {

using namespace std::chrono_literals;

constexpr char kLogName[] = "agent.log";
constexpr std::size_t kConsoleLines = 256;
constexpr auto kFlushLimit = 500ms;

constexpr char kUsage[] =
    "Usage: ocagent\n"
    "\n"
    "Starts the OVRIX Connect agent, which shows a support code to give to a\n"
    "technician. It takes no options.\n";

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

// The log file, the crash log, the writer in front of them, and the banner.
Log openLog(const std::string& stamp, const Platform& platform) {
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
    if (auto crash = agentlog::OpenCrash(*dir)) platform.installCrash(std::move(*crash));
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

// The session that a lost desktop ends, once it is made.
class SessionSlot {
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

std::optional<int> ParseArgs(int argc, char** argv) {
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

void SweepPartials(std::function<core::Result<std::string>()> downloads) {
  if (!downloads) return;
  core::Go([downloads = std::move(downloads)] {
    const core::Result<std::string> folder = downloads();
    if (!folder) return;
    if (const int removed = transfer::SweepStale(*folder, kStalePartials); removed > 0) {
      core::Logf("removed {} old partial files", removed);
    }
  });
}

int Main(int argc, char** argv, const BuildSettings& build, const Platform& platform) {
  if (auto status = ParseArgs(argc, argv)) return *status;
  if (platform.prepare) {
    if (auto status = platform.prepare()) return *status;
  }
  capture::MakeDPIAware();

  const std::unique_ptr<Claim> claim = platform.claim();
  if (!claim) return 0;  // the other copy comes forward instead
  if (platform.quietConsole) platform.quietConsole();

  Log log = openLog(build.stamp, platform);

  // Interrupts and termination requests cancel the token from here on,
  // also while the person reads why the agent cannot run.
  std::stop_source stop;
  const std::shared_ptr<void> stops = platform.watchStops(stop);

  // The end of the program, once, from whichever thread gets there first:
  // the main thread, or the one that finds the desktop gone (the windows
  // went with it, so nothing asks them to close then).
  std::shared_ptr<ui::StatusWindow> window;
  std::once_flag ended;
  const auto end = [&](bool exiting, bool window_usable) {
    std::call_once(ended, [&] {
      if (exiting) core::Logf("exiting");
      stop.request_stop();
      if (window_usable && window) window->Close();
      log.Close();
    });
  };
  // A lost desktop takes every window at once: the session, once there is
  // one, still says goodbye within the same limit as when the window
  // closes, and the log is flushed before the process ends.
  SessionSlot current;
  if (platform.onDesktopLost) {
    platform.onDesktopLost([&current, &end] {
      if (const std::shared_ptr<session::Session> session = current.Get())
        session->Quit(kQuitLimit);
      end(true, false);
    });
  }

  core::Result<std::shared_ptr<ui::StatusWindow>> opened = platform.openWindow();
  if (!opened) {
    core::Logf("window: {}", opened.error());
    platform.alert(kNoWindow, stop.get_token());
    end(false, false);
    return 0;
  }
  window = *opened;
  claim->OnRaise([window] { window->ComeForward(); });
  const std::shared_ptr<ui::Windows> windows = platform.newWindows(window);
  session::Config cfg = platform.makeConfig(windows);
  SweepPartials(cfg.Downloads);

  core::Result<std::shared_ptr<session::Signaller>> signaller = platform.dial(build.server);
  if (!signaller) {
    core::Logf("{}", signaller.error().Message());
    window->Show(ui::Screen{.Status = kNoServer});
    (void)window->Closed().Wait(stop.get_token());
    end(false, true);
    return 0;
  }

  auto session = std::make_shared<session::Session>(std::move(*signaller), windows, std::move(cfg));
  current.Set(session);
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
