/*
 * Tries two openers in turn, stopping early when the first failure concerns the screen or monitor
 * rather than the method.
 */
#include "capture/open_chain.h"

namespace ovrix::capture {

core::Result<std::unique_ptr<Capturer>> openChain(int index, const OpenMethod& preferred,
                                                  const OpenMethod& fallback) {
  auto first = preferred.Open(index);
  if (first) return first;
  if (core::Is(first.error(), ErrDesktopUnavailable) || core::Is(first.error(), ErrMonitorGone)) {
    return first;
  }
  auto second = fallback.Open(index);
  if (second) return second;
  // Message() passes the first failure as plain text, so only the second stays wrapped.
  return core::Fail(core::Errorf("{}: {}; {}: {}", preferred.Name, first.error().Message(),
                                 fallback.Name, second.error()));
}

}  // namespace ovrix::capture
