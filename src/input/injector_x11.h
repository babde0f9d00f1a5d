// The X11 injector: records go into an X server through the XTEST extension,
// doing there what Windows does with the same record.
//
//   - An absolute move over the virtual desktop (kMouseMoveTo) places the
//     pointer on the pixel that absoluteToPixel gives within the bounds of
//     the server's XRandR monitors, read afresh for every move; the same
//     bounds that Bounds gives for the listing of capture::Monitors, so a
//     position mapped with MapToVirtual lands on the pixel it was taken from.
//     Other moves are ignored.
//   - The button flags press and release X buttons 1 (left), 2 (middle) and
//     3 (right).
//   - The wheel adds its signed movement to what is left over from earlier
//     turns and clicks button 4 (away from the user, positive) or 5 (towards,
//     negative) once per kWheelNotch of the sum, keeping the rest, so small
//     movements add up to clicks. At most kMaxWheelClicks clicks are made per
//     record; the rest of a larger movement is dropped.
//   - A key is typed on the keycode that the current keymap gives its keysym
//     (keysymFor); a key without a keysym, or whose keysym the keymap lacks,
//     is ignored. The release goes to the keycode the press used, so a
//     keymap change in between still releases the key that went down.
// Each record is flushed to the server before Send returns.
//
// Threads: Send may be called from any thread; the injector's connection is
// used under a lock of its own. Errors the server reports for a request are
// ignored, as are records it cannot take.
#ifndef OVRIX_INPUT_INJECTOR_X11_H_
#define OVRIX_INPUT_INJECTOR_X11_H_

#include <cstdint>
#include <memory>

#include "core/error.h"
#include "input/records.h"

namespace ovrix::input {

inline constexpr int kMaxWheelClicks = 100;

// Opens an injector with a connection of its own to the X display called
// display, or to $DISPLAY when display is null or empty. Fails when the
// server cannot be reached (wrapping capture::ErrDesktopUnavailable) or has no
// XTEST extension.
[[nodiscard]] core::Result<std::unique_ptr<Injector>> OpenX11(const char* display);

// The X keysym (a KeySym value) of the key with a Windows virtual-key code on
// a US layout, or 0 (NoSymbol) when there is none: letters, digits, F1 to F24,
// the navigation and editing keys, the numeric keypad, the modifiers (Shift,
// Control and Alt for either side and each side), both Windows keys (Super),
// Applications (Menu), Escape, Tab, Return, BackSpace, space, the locks,
// Pause, Print and the punctuation keys.
[[nodiscard]] std::uint32_t keysymFor(std::uint16_t vk);

}  // namespace ovrix::input

#endif  // OVRIX_INPUT_INJECTOR_X11_H_
