// ocagent.exe: the OVRIX Connect agent on Windows (GUI subsystem).
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "agentlog/dir.h"
#include "app/build_stamp.h"
#include "app/startup_win.h"
#include "rtc/gst_api.h"
#include "rtc/gst_private.h"
#include "session/ws.h"

#ifndef OVRIX_SERVER_URL
#error "OVRIX_SERVER_URL must name the signalling server (set by the build)"
#endif

namespace {

// Main's dial hook wants a shared_ptr to the Signaller interface, while DialWS gives a unique_ptr
// to the concrete client, so this converts one into the other. A failure keeps its error, which
// Main logs before showing kNoServer.
ovrix::core::Result<std::shared_ptr<ovrix::session::Signaller>> Dial(const std::string& server) {
  ovrix::core::Result<std::unique_ptr<ovrix::session::WS>> ws =
      ovrix::session::DialWS(server, std::nullopt);
  if (!ws) return ovrix::core::Fail(ws.error());
  // Moving from the result hands the client's sole ownership to the shared_ptr.
  return std::shared_ptr<ovrix::session::Signaller>(std::move(*ws));
}

}  // namespace

int main(int argc, char** argv) {
  ovrix::app::Platform platform =
      ovrix::app::WindowsPlatform({.dial = &Dial, .newAPI = &ovrix::rtc::NewGstAPI});
  // Before any thread: the plugins beside the program only, and a registry
  // of its own in its folder (GStreamer's shared one when the folder cannot
  // be named). The environment fails to change only when memory runs out.
  platform.prepare = []() -> std::optional<int> {
    ovrix::core::Result<std::string> folder = ovrix::agentlog::Dir();
    const std::string registry = folder ? *folder + "\\gstreamer-registry.bin" : std::string();
    if (!ovrix::rtc::KeepGstreamerPrivate(registry)) return 1;
    return std::nullopt;
  };
  return ovrix::app::Main(argc, argv, {.server = OVRIX_SERVER_URL, .stamp = OVRIX_BUILD_STAMP},
                          std::move(platform));
}
