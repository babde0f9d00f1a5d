// ocagent: the OVRIX Connect agent.
#include "app/build_stamp.h"
#include "app/startup_linux.h"

#ifndef OVRIX_SERVER_URL
#error "OVRIX_SERVER_URL must name the signalling server (set by the build)"
#endif

int main(int argc, char** argv) {
  return ovrix::app::Main(argc, argv, {.server = OVRIX_SERVER_URL, .stamp = OVRIX_BUILD_STAMP});
}
