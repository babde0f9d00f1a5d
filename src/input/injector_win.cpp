/*
 * Turns one mouse or keyboard record into a Windows INPUT and passes it to SendInput. The
 * injector's Send overloads run the record through inputOf, which builds the structure, then
 * through sendOne, which makes the call.
 */
#include "input/injector_win.h"

namespace ovrix::input {
namespace {

#ifdef _WIN64
static_assert(sizeof(INPUT) == 40, "SendInput takes 40-byte records on 64-bit Windows");
#endif
// Type and flags are copied without translation, so a constant that differed from its Windows
// macro would inject another event; these checks stop the build instead.
static_assert(kInputMouse == INPUT_MOUSE && kInputKeyboard == INPUT_KEYBOARD);
static_assert(kMouseMoveTo == (MOUSEEVENTF_MOVE | MOUSEEVENTF_VIRTUALDESK | MOUSEEVENTF_ABSOLUTE));
static_assert(kMouseLeftDown == MOUSEEVENTF_LEFTDOWN && kMouseLeftUp == MOUSEEVENTF_LEFTUP);
static_assert(kMouseRightDown == MOUSEEVENTF_RIGHTDOWN && kMouseRightUp == MOUSEEVENTF_RIGHTUP);
static_assert(kMouseMiddleDown == MOUSEEVENTF_MIDDLEDOWN && kMouseMiddleUp == MOUSEEVENTF_MIDDLEUP);
static_assert(kMouseWheel == MOUSEEVENTF_WHEEL && kWheelNotch == WHEEL_DELTA);
static_assert(kKeyExtended == KEYEVENTF_EXTENDEDKEY && kKeyUp == KEYEVENTF_KEYUP);

void sendOne(INPUT input) {
  SendInput(1, &input, sizeof(INPUT));
}

class sendInputInjector final : public Injector {
 public:
  void Send(const mouseInput& input) override { sendOne(inputOf(input)); }
  void Send(const keyInput& input) override { sendOne(inputOf(input)); }
};

}  // namespace

INPUT inputOf(const mouseInput& record) {
  INPUT input{};
  input.type = record.type;
  input.mi.dx = record.dx;
  input.mi.dy = record.dy;
  // A turn of 120 towards the user arrives as 0xFFFFFF88; the copy keeps those bits, which Windows
  // reads as -120.
  input.mi.mouseData = record.data;
  input.mi.dwFlags = record.flags;
  input.mi.time = record.time;
  input.mi.dwExtraInfo = record.extra;
  return input;
}

INPUT inputOf(const keyInput& record) {
  INPUT input{};
  input.type = record.type;
  // ki shares its storage with mi, so the member filled has to match type.
  input.ki.wVk = record.vk;
  input.ki.wScan = record.scan;
  input.ki.dwFlags = record.flags;
  input.ki.time = record.time;
  input.ki.dwExtraInfo = record.extra;
  return input;
}

std::unique_ptr<Injector> NewSendInput() {
  return std::make_unique<sendInputInjector>();
}

}  // namespace ovrix::input
