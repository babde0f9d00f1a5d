// Whether the agent runs elevated: the person's login and admin prompts then
// reach the technician's picture like any other window; otherwise they stay
// on the secure desktop, which the agent cannot capture.
#ifndef OVRIX_UI_ELEVATION_WIN_H_
#define OVRIX_UI_ELEVATION_WIN_H_

namespace ovrix::ui {

// True when this process's token is elevated. A token that cannot be read
// counts as not elevated, so the consent text warns rather than stays silent.
[[nodiscard]] bool ProcessElevated();

}  // namespace ovrix::ui

#endif  // OVRIX_UI_ELEVATION_WIN_H_
