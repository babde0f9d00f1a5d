/*
 * Closes the owned value on reassignment, destruction or request, unless the Handle is empty.
 */
#include "agentlog/handle.h"

#include "agentlog/os.h"

namespace ovrix::agentlog {

Handle& Handle::operator=(Handle&& other) noexcept {
  if (this != &other) {
    if (Valid()) os::CloseQuietly(native_);
    native_ = std::exchange(other.native_, kNoHandle);
  }
  return *this;
}

Handle::~Handle() {
  if (Valid()) os::CloseQuietly(native_);
}

core::Status Handle::Close() {
  if (!Valid()) return {};
  // Emptied before the call, so the destructor cannot close the value again.
  return os::Close(std::exchange(native_, kNoHandle));
}

}  // namespace ovrix::agentlog
