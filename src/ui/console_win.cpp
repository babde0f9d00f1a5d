#include "ui/console_win.h"

#include <windows.h>

namespace ovrix::ui {

void DisableQuickEdit() {
  HANDLE input = GetStdHandle(STD_INPUT_HANDLE);
  if (input == nullptr || input == INVALID_HANDLE_VALUE) return;
  DWORD mode = 0;
  if (GetConsoleMode(input, &mode) == 0) return;
  // Windows changes QuickEdit only together with the extended flags.
  SetConsoleMode(input, (mode & ~DWORD{ENABLE_QUICK_EDIT_MODE}) | ENABLE_EXTENDED_FLAGS);
}

}  // namespace ovrix::ui
