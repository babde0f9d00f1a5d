// The technician's mouse and keyboard on this PC: State turns the session's
// input calls into injector records and remembers what is held down. Pointer
// positions are mapped with MapToVirtual (input/map.h).
#ifndef OVRIX_INPUT_INPUT_H_
#define OVRIX_INPUT_INPUT_H_

#include <cstdint>
#include <memory>
#include <mutex>
#include <set>

#include "input/map.h"
#include "input/records.h"
#include "session/session.h"

namespace ovrix::input {

// The session's Input, on an Injector. Remembers the keys and buttons pressed
// and not yet released so that ReleaseAll can let go of them.
//
// Every call sends at most one record per key or button, on the caller's
// thread. The sets have a lock of their own, which is never held while the
// injector runs, so calls from several threads are safe; the session's own
// lock keeps their records from interleaving.
class State final : public session::Input {
 public:
  explicit State(std::unique_ptr<Injector> injector);

  // Presses or releases button 0 (left), 1 (middle) or 2 (right); any other
  // number is ignored.
  void Button(std::int64_t button, bool down) override;
  // Presses or releases the key with this virtual-key code; 0 is ignored.
  void Key(std::uint16_t vk, bool down) override;
  // Moves the pointer to absolute coordinates (see MapToVirtual).
  void MoveTo(std::int32_t x, std::int32_t y) override;
  // Releases every key, then every button, pressed and not yet released.
  void ReleaseAll() override;
  // Turns the wheel; 120 is one notch away from the user.
  void Wheel(std::int32_t dy) override;

 private:
  std::unique_ptr<Injector> injector_;
  std::mutex mu_;
  std::set<std::uint16_t> keys_;    // guarded by mu_
  std::set<std::int64_t> buttons_;  // guarded by mu_
};

}  // namespace ovrix::input

#endif  // OVRIX_INPUT_INPUT_H_
