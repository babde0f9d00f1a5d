// ocagent: the OVRIX Connect agent.
#include "app/build_stamp.h"
#include "app/startup_linux.h"

#ifndef OVRIX_SERVER_URL
#error "OVRIX_SERVER_URL must name the signalling server (set by the build)"
#endif

// OVRIX_E2E_UNATTENDED (set only on a test build's target) switches the
// unattended mode on from the environment.
#ifdef OVRIX_E2E_UNATTENDED
constexpr bool kUnattendedFromEnv = true;
#else
constexpr bool kUnattendedFromEnv = false;
#endif

int main(int argc, char** argv) {
  return ovrix::app::MainLinux(argc, argv,
                               {.server = OVRIX_SERVER_URL,
                                .stamp = OVRIX_BUILD_STAMP,
                                .unattendedFromEnv = kUnattendedFromEnv});
}
