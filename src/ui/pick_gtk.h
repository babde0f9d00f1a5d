// The file picker on GTK: the person at the PC chooses the file a technician
// asked for in the standard Open dialog, kept above other windows.
#ifndef OVRIX_UI_PICK_GTK_H_
#define OVRIX_UI_PICK_GTK_H_

#include <stop_token>
#include <string>

#include "core/error.h"

namespace ovrix::ui {

// Shows the dialog titled "Choose a file to send to " and the cleaned
// technician name, and waits for the person. Gives the chosen path, or an
// empty path when the person cancelled or token was cancelled (which closes
// the dialog). Fails with core::ErrCancelled when a file was chosen just as
// token was cancelled, "file dialog returned no path" when the dialog chose
// nothing it could name, and GTK's error when it cannot start. Any thread
// but the GTK thread.
[[nodiscard]] core::Result<std::string> PickFile(std::stop_token token,
                                                 const std::string& technician);

}  // namespace ovrix::ui

#endif  // OVRIX_UI_PICK_GTK_H_
