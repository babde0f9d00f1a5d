/*
 * Turns button, key, move and wheel calls into injector records and keeps sets of what is down.
 * Button and Key update their set under the lock and send after leaving it; ReleaseAll empties
 * both sets under the lock, then sends a release for what they held.
 */
#include "input/input.h"

#include <utility>

namespace ovrix::input {
namespace {

keyInput keyRecord(std::uint16_t vk, bool down) {
  keyInput record;
  record.vk = vk;
  // Depends on vk alone, so a press and its release carry the same extended flag.
  if (isExtendedKey(vk)) record.flags |= kKeyExtended;
  if (!down) record.flags |= kKeyUp;
  return record;
}

mouseInput buttonRecord(std::size_t button, bool down) {
  mouseInput record;
  record.flags = down ? kButtonFlags[button].down : kButtonFlags[button].up;
  return record;
}

}  // namespace

State::State(std::unique_ptr<Injector> injector) : injector_(std::move(injector)) {}

void State::Button(std::int64_t button, bool down) {
  // Keeps the index into kButtonFlags in range, here and in ReleaseAll, which reads the numbers
  // stored below.
  if (button < 0 || button >= std::ssize(kButtonFlags)) return;
  {
    std::lock_guard lock(mu_);
    if (down) {
      buttons_.insert(button);
    } else {
      buttons_.erase(button);
    }
  }
  injector_->Send(buttonRecord(static_cast<std::size_t>(button), down));
}

void State::Key(std::uint16_t vk, bool down) {
  if (vk == 0) return;
  {
    std::lock_guard lock(mu_);
    if (down) {
      // A repeated press leaves the set unchanged but is still sent; one release clears it.
      keys_.insert(vk);
    } else {
      keys_.erase(vk);
    }
  }
  injector_->Send(keyRecord(vk, down));
}

void State::MoveTo(std::int32_t x, std::int32_t y) {
  mouseInput record;
  record.dx = x;
  record.dy = y;
  record.flags = kMouseMoveTo;
  injector_->Send(record);
}

void State::ReleaseAll() {
  std::set<std::uint16_t> keys;
  std::set<std::int64_t> buttons;
  {
    std::lock_guard lock(mu_);
    // Leaves empty sets behind, so a second call does not release the same keys again.
    keys = std::exchange(keys_, {});
    buttons = std::exchange(buttons_, {});
  }
  for (std::uint16_t vk : keys)
    injector_->Send(keyRecord(vk, false));
  for (std::int64_t button : buttons)
    injector_->Send(buttonRecord(static_cast<std::size_t>(button), false));
}

void State::Wheel(std::int32_t dy) {
  mouseInput record;
  record.data = static_cast<std::uint32_t>(dy);
  record.flags = kMouseWheel;
  injector_->Send(record);
}

}  // namespace ovrix::input
