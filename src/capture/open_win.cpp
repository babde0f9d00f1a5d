// Open on Windows: desktop duplication first, GDI when duplication cannot be
// used. The open_x11.cpp twin does the same with its two methods.
#include "capture/capture.h"
#include "capture/gdi_win.h"
#include "capture/monitors_win.h"
#include "capture/open_chain.h"

namespace ovrix::capture {
namespace {

// Desktop duplication is not part of this build yet. In its place the chain
// resolves the monitor as duplication does first (so an index out of range
// still ends the chain with ErrMonitorGone, without trying GDI) and then
// declines with a plain error, so that GDI opens the capturer.
core::Result<std::unique_ptr<Capturer>> openDuplication(int index) {
  if (auto entry = monitorAt(index); !entry) return core::Fail(entry.error());
  return core::Fail(core::Error::New("dxgi: desktop duplication is not in this build"));
}

}  // namespace

core::Result<std::unique_ptr<Capturer>> Open(int index) {
  return openChain(index, {"dxgi", openDuplication}, {"gdi", [](int i) { return openGDI(i); }});
}

}  // namespace ovrix::capture
