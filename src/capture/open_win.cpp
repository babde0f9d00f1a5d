// Open on Windows: desktop duplication first, GDI when duplication cannot be
// used. The open_x11.cpp twin does the same with its two methods.
#include "capture/capture.h"
#include "capture/dxgi_win.h"
#include "capture/gdi_win.h"
#include "capture/open_chain.h"

namespace ovrix::capture {

core::Result<std::unique_ptr<Capturer>> Open(int index) {
  return openChain(index, {"dxgi", [](int i) { return openDXGI(i); }},
                   {"gdi", [](int i) { return openGDI(i); }});
}

}  // namespace ovrix::capture
