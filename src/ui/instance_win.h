// One agent per Windows logon session: a named mutex in the session's Local
// namespace, held for the life of the process. A second copy that finds the
// name taken asks the first one's status window to come forward (the window
// restores itself, or flashes while a technician is connected) and leaves.
#ifndef OVRIX_UI_INSTANCE_WIN_H_
#define OVRIX_UI_INSTANCE_WIN_H_

#include <windows.h>

#include <string>

namespace ovrix::ui {

// The name the agent claims: one per logon session.
inline constexpr char kInstanceName[] = "Local\\OVRIX Connect agent";

// The message a second copy posts to the first one's status window.
inline constexpr UINT kRaiseMessage = WM_APP + 2;

enum class claimResult {
  // This process may run: it holds the name, or the name could not be made
  // at all (then it runs without one).
  ours,
  // Another copy holds the name; its status window was asked to come forward.
  otherRaised,
  // Another copy holds the name; no status window of it was asked (none
  // was found, or raising was not asked for).
  other,
};

// Claims name for the rest of the process (the handle is never closed;
// Windows lets go of it at exit) and, when another copy holds it and raise
// is set, asks that copy to come forward. Call once, at start-up, before any
// window of the agent exists; the caller exits (with status 0) on anything
// but claimResult::ours.
[[nodiscard]] claimResult ClaimInstance(const std::string& name, bool raise);

// Asks the status window of another copy to come forward: the first
// top-level window of the agent's class titled "OVRIX Connect" that has a
// taskbar button (the consent window and the indicator share class and
// title, not that). True when one was asked.
bool RaiseOtherCopy();

}  // namespace ovrix::ui

#endif  // OVRIX_UI_INSTANCE_WIN_H_
