// Inside the encoder: the Encoder that every codec sits behind.
//
// openEncoder starts a worker thread that sets a codec up under supervision
// (supervise.h), usually by picking from candidates (pick.h), and returns once
// setup has ended. From then on that thread alone holds the codec: it makes,
// uses and destroys it, running one task at a time. The caller's thread checks
// and converts each picture (into the layout of the settings), hands it to the
// worker and waits a bounded time for the answer; a call that runs out of time
// leaves the encoder dead rather than waiting on the codec again.
//
// Threads and ownership: the worker thread and the Encoder share the worker's
// state. A worker stuck in a codec call cannot be stopped and must not be
// waited for without bound, so no worker is ever joined: setup abandons stuck
// workers, Close waits a bounded time for the worker's last act (after the
// codec is destroyed), and a worker still stuck after that ends by itself
// whenever its call returns. The Encoder follows the threading rules of
// encoder.h.
#ifndef OVRIX_ENCODE_WORKER_ENCODER_H_
#define OVRIX_ENCODE_WORKER_ENCODER_H_

#include <chrono>
#include <functional>
#include <memory>
#include <vector>

#include "core/cancel.h"
#include "core/error.h"
#include "encode/codec.h"
#include "encode/encoder.h"
#include "encode/pick.h"
#include "encode/supervise.h"

namespace ovrix::encode {

// The time limits of an encoder; tests shorten them.
struct encoderLimits {
  core::Clock::duration call = std::chrono::seconds(5);   // one Encode
  core::Clock::duration close = std::chrono::seconds(5);  // Close waiting for the worker
  core::Clock::duration step = kStepLimit;                // one setup step
};

// Sets a codec up on the worker: announces its steps through the hooks and
// answers the chosen codec, or the failure (ErrSetupAbandoned when a hook
// answered false).
using setupFunc =
    std::function<core::Result<chosen>(const setupHooks& hooks, const encoderSettings& settings)>;

// A setup that picks from candidates, in order.
[[nodiscard]] setupFunc pickFrom(std::vector<candidate> candidates);

// Opens an encoder for settings whose codec comes from setup. Width or height
// below 2, or fps or kbps not above 0, fail with "encode: bad encoder settings
// <w>x<h> <fps> fps <kbps> kbps" (width and height rounded down to even);
// otherwise the size is rounded down to even and the supervision's failure is
// returned as it is. The first picture encoded is a keyframe.
[[nodiscard]] core::Result<std::unique_ptr<Encoder>> openEncoder(encoderSettings settings,
                                                                 setupFunc setup,
                                                                 encoderLimits limits,
                                                                 std::shared_ptr<hungSet> hung);

}  // namespace ovrix::encode

#endif  // OVRIX_ENCODE_WORKER_ENCODER_H_
