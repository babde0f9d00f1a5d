// What an input injector receives: one mouse or keyboard record at a time,
// laid out after the Windows INPUT structure so that the Windows injector can
// copy each field into it one for one, and every other injector can do what
// Windows would do with the same record.
//
// The constants carry the values of the Windows names given beside them; they
// are not named after them, because <windows.h> defines those names as macros.
#ifndef OVRIX_INPUT_RECORDS_H_
#define OVRIX_INPUT_RECORDS_H_

#include <array>
#include <cstdint>

namespace ovrix::input {

// INPUT.type
inline constexpr std::uint32_t kInputMouse = 0;     // INPUT_MOUSE
inline constexpr std::uint32_t kInputKeyboard = 1;  // INPUT_KEYBOARD

// MOUSEINPUT.dwFlags
inline constexpr std::uint32_t kMouseMove = 0x0001;         // MOUSEEVENTF_MOVE
inline constexpr std::uint32_t kMouseLeftDown = 0x0002;     // MOUSEEVENTF_LEFTDOWN
inline constexpr std::uint32_t kMouseLeftUp = 0x0004;       // MOUSEEVENTF_LEFTUP
inline constexpr std::uint32_t kMouseRightDown = 0x0008;    // MOUSEEVENTF_RIGHTDOWN
inline constexpr std::uint32_t kMouseRightUp = 0x0010;      // MOUSEEVENTF_RIGHTUP
inline constexpr std::uint32_t kMouseMiddleDown = 0x0020;   // MOUSEEVENTF_MIDDLEDOWN
inline constexpr std::uint32_t kMouseMiddleUp = 0x0040;     // MOUSEEVENTF_MIDDLEUP
inline constexpr std::uint32_t kMouseWheel = 0x0800;        // MOUSEEVENTF_WHEEL
inline constexpr std::uint32_t kMouseVirtualDesk = 0x4000;  // MOUSEEVENTF_VIRTUALDESK
inline constexpr std::uint32_t kMouseAbsolute = 0x8000;     // MOUSEEVENTF_ABSOLUTE

// An absolute move over the whole virtual desktop, dx and dy in 0 .. 65535.
inline constexpr std::uint32_t kMouseMoveTo = kMouseMove | kMouseVirtualDesk | kMouseAbsolute;

// One notch of the wheel, in the unit of mouseInput.data (WHEEL_DELTA).
inline constexpr std::int32_t kWheelNotch = 120;

// KEYBDINPUT.dwFlags
inline constexpr std::uint32_t kKeyExtended = 0x0001;  // KEYEVENTF_EXTENDEDKEY
inline constexpr std::uint32_t kKeyUp = 0x0002;        // KEYEVENTF_KEYUP

// INPUT with a MOUSEINPUT.
struct mouseInput {
  std::uint32_t type = kInputMouse;
  std::int32_t dx = 0;
  std::int32_t dy = 0;
  std::uint32_t data = 0;  // mouseData; a wheel movement as the bits of a signed value
  std::uint32_t flags = 0;
  std::uint32_t time = 0;
  std::uintptr_t extra = 0;  // dwExtraInfo

  friend bool operator==(const mouseInput&, const mouseInput&) = default;
};

// INPUT with a KEYBDINPUT. The key is always named by its virtual-key code;
// the scan code stays 0.
struct keyInput {
  std::uint32_t type = kInputKeyboard;
  std::uint16_t vk = 0;
  std::uint16_t scan = 0;
  std::uint32_t flags = 0;
  std::uint32_t time = 0;
  std::uintptr_t extra = 0;  // dwExtraInfo

  friend bool operator==(const keyInput&, const keyInput&) = default;
};

// The signed wheel movement that a mouseInput's data carries.
[[nodiscard]] constexpr std::int32_t wheelDelta(const mouseInput& input) {
  return static_cast<std::int32_t>(input.data);
}

// Whether the key with this virtual-key code is sent with kKeyExtended: Page
// Up, Page Down, End, Home, the arrows, Insert, Delete, both Windows keys, the
// Applications key and the keypad's Divide.
[[nodiscard]] constexpr bool isExtendedKey(std::uint16_t vk) {
  return (vk >= 33 && vk <= 40) || vk == 45 || vk == 46 || (vk >= 91 && vk <= 93) || vk == 111;
}

// The mouse button flags, indexed by the viewer's button number.
struct buttonFlags {
  std::uint32_t down = 0;
  std::uint32_t up = 0;
};
inline constexpr std::array<buttonFlags, 3> kButtonFlags = {{
    {kMouseLeftDown, kMouseLeftUp},      // 0: left
    {kMouseMiddleDown, kMouseMiddleUp},  // 1: middle
    {kMouseRightDown, kMouseRightUp},    // 2: right
}};

// Puts records into the system's input stream. Each Send hands over one
// record; nothing is returned, as a record the system refuses is simply lost.
// Implementations are safe to call from any thread.
class Injector {
 public:
  virtual ~Injector() = default;
  virtual void Send(const mouseInput& input) = 0;
  virtual void Send(const keyInput& input) = 0;
};

}  // namespace ovrix::input

#endif  // OVRIX_INPUT_RECORDS_H_
