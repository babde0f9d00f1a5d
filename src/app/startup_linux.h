// The agent's start-up on Linux: everything main does, from the command line
// to the exit status.
#ifndef OVRIX_APP_STARTUP_LINUX_H_
#define OVRIX_APP_STARTUP_LINUX_H_

#include <string>

namespace ovrix::app {

// What is fixed when the program is built.
struct BuildSettings {
  std::string server;  // the signalling server, an https address
  std::string stamp;   // the build stamp, "YYYYMMDD-HHMMSS-revision"
  // Test builds only: unattended mode on, from the environment
  // (app/unattended_env.h). The shipped program leaves it off.
  bool unattendedFromEnv = false;
};

// Runs the agent and gives the process's exit status: 0 for every ordinary
// end, 2 for an unknown option, 1 when a test build's unattended settings
// are missing or malformed. Call from main, before any thread starts.
[[nodiscard]] int Main(int argc, char** argv, const BuildSettings& build);

}  // namespace ovrix::app

#endif  // OVRIX_APP_STARTUP_LINUX_H_
