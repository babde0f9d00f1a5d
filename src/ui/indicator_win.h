// The session indicator on Windows: a thin bar hanging from the top edge of
// the primary screen, centred, 940 wide (at most the screen's width minus 2)
// and 32 high at 96 DPI, scaled to the screen's DPI, that reads
// "OVRIX Connect: <technician> can see and control this PC" and has an End
// button.
//
// The bar is always on top and never takes the focus: it has no taskbar
// button, clicks on it leave the foreground window where it was, and it is
// shown and put back at the top of the topmost windows every second. It asks
// Windows to keep it out of screen capture. Only the program closes it: a
// WM_CLOSE from anywhere else (Alt+F4, another program) is ignored. A bar
// that goes without having been closed reports the failure.
//
// Threads: each bar lives on a thread of its own with its own message loop;
// the IndicatorView operations may be called from any thread and reach the
// bar only by posting messages or sending them with a time limit.
#ifndef OVRIX_UI_INDICATOR_WIN_H_
#define OVRIX_UI_INDICATOR_WIN_H_

#include <functional>
#include <memory>
#include <string>

#include "ui/windows.h"

namespace ovrix::ui {

// An IndicatorStarter: starts a bar on a thread of its own and returns it at
// once; null, after logging why, when no thread can be started. on_end and
// on_fail run on threads of their own.
[[nodiscard]] std::shared_ptr<IndicatorView> StartIndicator(const std::string& technician,
                                                            std::function<void()> on_end,
                                                            std::function<void()> on_fail,
                                                            std::function<void(bool)> started);

// The same bar laid out at dpi instead of its screen's. For tests, which
// cannot change the DPI of their desktop.
[[nodiscard]] std::shared_ptr<IndicatorView> StartIndicatorAt(int dpi,
                                                              const std::string& technician,
                                                              std::function<void()> on_end,
                                                              std::function<void()> on_fail,
                                                              std::function<void(bool)> started);

}  // namespace ovrix::ui

#endif  // OVRIX_UI_INDICATOR_WIN_H_
