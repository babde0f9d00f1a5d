// The order in which Open tries the capture methods of a platform. Internal to
// the capture package: each platform's Open (open_x11.cpp, ...) names its two
// methods and hands them to openChain.
#ifndef OVRIX_CAPTURE_OPEN_CHAIN_H_
#define OVRIX_CAPTURE_OPEN_CHAIN_H_

#include <functional>
#include <memory>
#include <string_view>

#include "capture/capture.h"
#include "core/error.h"

namespace ovrix::capture {

// A way to open a capturer of the monitor at an index of Monitors().
struct OpenMethod {
  std::string_view Name;  // names the method in the combined error, e.g. "xshm"
  std::function<core::Result<std::unique_ptr<Capturer>>(int index)> Open;
};

// Opens with preferred. A failure that wraps ErrDesktopUnavailable or
// ErrMonitorGone is returned unchanged (another method could not do better);
// any other failure tries fallback, and the preferred failure is dropped when
// fallback succeeds. When both fail: "<preferred.Name>: <its text>;
// <fallback.Name>: <its error>", wrapping the fallback failure only.
[[nodiscard]] core::Result<std::unique_ptr<Capturer>> openChain(int index,
                                                                const OpenMethod& preferred,
                                                                const OpenMethod& fallback);

}  // namespace ovrix::capture

#endif  // OVRIX_CAPTURE_OPEN_CHAIN_H_
