// The Windows console of the process, when it has one.
#ifndef OVRIX_UI_CONSOLE_WIN_H_
#define OVRIX_UI_CONSOLE_WIN_H_

namespace ovrix::ui {

// Switches off QuickEdit in the console the process reads from, so that a
// click in it cannot freeze the program's output while text is selected.
// Without a console, or when its mode cannot be read, it does nothing; every
// failure is ignored.
void DisableQuickEdit();

}  // namespace ovrix::ui

#endif  // OVRIX_UI_CONSOLE_WIN_H_
