// The file picker on Windows: the person at the PC chooses the file a
// technician asked for in the standard Open dialog, which sits above all
// other windows (its owner is a hidden topmost window) and which the program
// can close at any time.
#ifndef OVRIX_UI_PICK_WIN_H_
#define OVRIX_UI_PICK_WIN_H_

#include <stop_token>
#include <string>

#include "core/error.h"

namespace ovrix::ui {

// Shows the Open dialog, titled "Choose a file to send to <technician>", on a
// thread of its own and waits for the person. Gives the chosen path, or an
// empty path when the person cancelled or token was cancelled (which closes
// the dialog). Fails with core::ErrCancelled when a file was chosen after
// token was cancelled, with "file dialog returned no path" when a choice
// came without one, with "file dialog failed: error <code>" when the dialog
// failed, and with the toolkit's error when its owner window cannot be made.
// Waits on nothing but the person and the token. Any thread.
[[nodiscard]] core::Result<std::string> PickFile(std::stop_token token,
                                                 const std::string& technician);

}  // namespace ovrix::ui

#endif  // OVRIX_UI_PICK_WIN_H_
