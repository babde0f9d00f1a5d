// The agent's start-up on Linux: the platform's hooks of the start-up.
#ifndef OVRIX_APP_STARTUP_LINUX_H_
#define OVRIX_APP_STARTUP_LINUX_H_

#include "app/startup.h"

namespace ovrix::app {

// Runs the agent on X11 (Main with the Linux platform) and gives the
// process's exit status; 1 when a test build's unattended settings are
// missing or malformed. Call from main, before any thread starts.
[[nodiscard]] int MainLinux(int argc, char** argv, const BuildSettings& build);

}  // namespace ovrix::app

#endif  // OVRIX_APP_STARTUP_LINUX_H_
