// The file chooser itself: the standard Open dialog of GTK, kept above other
// windows, in which the person at the PC chooses the file a technician asked
// for. It runs in the picker program (ocagent-picker), a process of its own,
// so that however long GTK takes to fill it, the agent's windows never wait
// behind it; the agent starts it through PickFile (ui/pick_linux.h).
#ifndef OVRIX_UI_PICK_GTK_H_
#define OVRIX_UI_PICK_GTK_H_

namespace ovrix::ui {

// The picker program's main: `ocagent-picker PARENT-PID NAME`. Ends with the
// process whose id is PARENT-PID (and refuses to run for any other parent),
// shows the dialog titled "Choose a file to send to " and the cleaned NAME
// on $DISPLAY, writes the chosen path's bytes to stdout and exits 0; gives
// no output when the person cancels; exits non-zero with one line on stderr
// when it fails. NAME is only shown, never read as an option. Never returns.
[[noreturn]] void PickerMain(int argc, char** argv);

}  // namespace ovrix::ui

#endif  // OVRIX_UI_PICK_GTK_H_
