// Open on Linux: shared memory first, XGetImage when MIT-SHM is missing or
// cannot be used. A Windows build has its own twin of this file.
#include "capture/capture.h"
#include "capture/capturer_x11.h"
#include "capture/open_chain.h"

namespace ovrix::capture {

core::Result<std::unique_ptr<Capturer>> Open(int index) {
  return openChain(index, {"xshm", [](int i) { return openX11(i, GrabMethod::kShm); }},
                   {"xgetimage", [](int i) { return openX11(i, GrabMethod::kGetImage); }});
}

}  // namespace ovrix::capture
