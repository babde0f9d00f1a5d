// The file picker as the agent uses it: the person at the PC chooses the file
// a technician asked for in the chooser of the picker program
// (ocagent-picker, ui/pick_gtk.h), which the agent starts as a child process
// and ends when the request is withdrawn. The chooser never runs on the
// agent's GTK thread, so the agent's windows never wait behind it.
#ifndef OVRIX_UI_PICK_LINUX_H_
#define OVRIX_UI_PICK_LINUX_H_

#include <stop_token>
#include <string>

#include "core/error.h"

namespace ovrix::ui {

// The picker program's file name; it is shipped beside the agent.
inline constexpr const char* kPickerName = "ocagent-picker";

// The picker program beside the running executable. Fails when where the
// executable lives cannot be read.
[[nodiscard]] core::Result<std::string> PickerBesideSelf();

// Starts program (the picker, by its full path) for technician and waits for
// the person. Gives the chosen path, or an empty path when the person
// cancelled or token was cancelled (which ends the picker: SIGTERM, then
// SIGKILL after 2 s). Fails with core::ErrCancelled when a path came back
// after token was cancelled, with the picker's own line ("file dialog
// returned no path", ...) when it failed, and with "picker: ..." when it
// cannot be started, gave more than 64 KiB, or ended some other way. While
// the picker runs, its windows count as the agent's own (ui/own_x11.h).
// Waits on nothing but the person and the token, then at most about 4 s for
// the picker to go. Any thread; the thread must stay until it returns (the
// picker dies with the thread that started it).
[[nodiscard]] core::Result<std::string> PickFile(const std::string& program, std::stop_token token,
                                                 const std::string& technician);

}  // namespace ovrix::ui

#endif  // OVRIX_UI_PICK_LINUX_H_
