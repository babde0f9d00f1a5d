// The session indicator on GTK: a thin bar hanging from the top edge of the
// primary monitor, centred, 940 wide (at most the monitor's width minus 2)
// and 32 high, that reads "OVRIX Connect: <technician> can see and control
// this PC" and has an End button.
//
// It is an override-redirect window: no window manager places it, gives it
// a taskbar entry or the focus, and clicks on it leave the focus where it
// was. It is shown and raised again every second, so nothing stays above it
// for long. A bar that goes without having been closed (another program
// destroyed it) reports the failure.
#ifndef OVRIX_UI_INDICATOR_GTK_H_
#define OVRIX_UI_INDICATOR_GTK_H_

#include <functional>
#include <memory>
#include <string>

#include "ui/windows.h"

namespace ovrix::ui {

// An IndicatorStarter: starts a bar on the GTK thread (starting GTK if
// needed) and returns it at once; null, after logging why, when GTK cannot
// run. on_end and on_fail run on threads of their own.
[[nodiscard]] std::shared_ptr<IndicatorView> StartIndicator(const std::string& technician,
                                                            std::function<void()> on_end,
                                                            std::function<void()> on_fail,
                                                            std::function<void(bool)> started);

}  // namespace ovrix::ui

#endif  // OVRIX_UI_INDICATOR_GTK_H_
