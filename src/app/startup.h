// The agent's start-up, the same on every platform: from the command line
// to the exit status, with what differs between platforms given as hooks.
#ifndef OVRIX_APP_STARTUP_H_
#define OVRIX_APP_STARTUP_H_

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>

#include "agentlog/handle.h"
#include "core/error.h"
#include "session/session.h"
#include "session/signaller.h"
#include "ui/windows.h"

namespace ovrix::app {

// What is fixed when the program is built.
struct BuildSettings {
  std::string server;  // the signalling server, an https address
  std::string stamp;   // the build stamp, "YYYYMMDD-HHMMSS-revision"
  // Test builds only: unattended mode on, from the environment
  // (app/unattended_env.h). The shipped program leaves it off.
  bool unattendedFromEnv = false;
};

inline constexpr char kProduct[] = "OVRIX Connect";
inline constexpr char kNoWindow[] =
    "OVRIX Connect couldn't open its window, so it can't run. Please try again.";
inline constexpr char kNoServer[] =
    "This program can't reach its server. Please close it and try again.";

// How long the session may take to say goodbye once the window is closed.
inline constexpr auto kQuitLimit = std::chrono::seconds(3);
// Partial files older than this are left over from a run that crashed.
inline constexpr std::chrono::hours kStalePartials{24};

// This process's claim to be the only agent of the desktop, held until the
// process ends.
class Claim {
 public:
  virtual ~Claim() = default;
  // What a second copy's request to come forward does, where the platform
  // delivers such requests to the running copy; elsewhere the second copy
  // raises the window itself and this does nothing.
  virtual void OnRaise(std::function<void()> fn) { (void)fn; }
};

// What differs between platforms. Every hook without "optional" must be set.
struct Platform {
  // Runs right after the command line is read, before any thread starts; a
  // value ends the program with that status. Optional.
  std::function<std::optional<int>()> prepare;
  // Claims the single instance; null when another copy runs (which was
  // asked to come forward).
  std::function<std::unique_ptr<Claim>()> claim;
  // Right after the claim: quiets the console, where there is one. Optional.
  std::function<void()> quietConsole;
  // Takes the crash log for the life of the process.
  std::function<void(agentlog::Handle crash)> installCrash;
  // Makes interrupt and termination requests cancel stop for as long as the
  // returned object lives.
  std::function<std::shared_ptr<void>(std::stop_source stop)> watchStops;
  // Given what ends the program at once when the desktop is lost under it
  // (the session says goodbye within kQuitLimit, the log is flushed), before
  // the window opens. Optional.
  std::function<void(std::function<void()> end_now)> onDesktopLost;
  std::function<core::Result<std::shared_ptr<ui::StatusWindow>>()> openWindow;
  // A message box that the person dismisses, or that token gives up on.
  std::function<void(const std::string& text, std::stop_token token)> alert;
  std::function<std::shared_ptr<ui::Windows>(std::shared_ptr<ui::StatusWindow>)> newWindows;
  std::function<session::Config(const std::shared_ptr<ui::Windows>&)> makeConfig;
  // Prepares the signalling client for server.
  std::function<core::Result<std::shared_ptr<session::Signaller>>(const std::string& server)> dial;
};

// Runs the agent and gives the process's exit status: 0 for every ordinary
// end, 2 for an unknown option, or what prepare returns. Call from main,
// before any thread starts.
[[nodiscard]] int Main(int argc, char** argv, const BuildSettings& build, const Platform& platform);

// An argument that looks like an option ends the program: the usage text on
// standard error, and status 0 for a request for help, 2 for anything else.
// Other arguments are ignored.
[[nodiscard]] std::optional<int> ParseArgs(int argc, char** argv);

// On a thread of its own: removes the partial files in the Downloads folder
// that downloads gives, when it gives one, and logs how many went.
void SweepPartials(std::function<core::Result<std::string>()> downloads);

}  // namespace ovrix::app

#endif  // OVRIX_APP_STARTUP_H_
