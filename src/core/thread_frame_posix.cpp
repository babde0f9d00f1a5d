#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <memory>

#include "core/thread.h"

namespace ovrix::core {
namespace {

constexpr std::size_t kAltStack = 64 * 1024;

std::size_t altStackSize() {
  const long least = sysconf(_SC_MINSIGSTKSZ);
  return std::max(kAltStack, least > 0 ? 4 * static_cast<std::size_t>(least) : kAltStack);
}

}  // namespace

// The thread's signal stack, and the one it had before (a sanitizer's, say),
// which goes back in place when the thread is done.
struct ThreadFrame::State {
  std::unique_ptr<std::byte[]> stack;
  stack_t previous{};
};

ThreadFrame::ThreadFrame() {
  auto state = std::make_unique<State>();
  const std::size_t size = altStackSize();
  state->stack = std::make_unique<std::byte[]>(size);
  stack_t alt{};
  alt.ss_sp = state->stack.get();
  alt.ss_size = size;
  if (sigaltstack(&alt, &state->previous) != 0) return;
  state_ = std::move(state);
}

ThreadFrame::~ThreadFrame() {
  if (!state_) return;
  (void)sigaltstack(&state_->previous, nullptr);
}

}  // namespace ovrix::core
