// Pieces shared by the GTK windows of the agent: their look, where the
// primary monitor is, plain labels and buttons at fixed places, and the
// (impossible) exclusion from screen capture.
//
// Sizes and places are in GTK's units: pixels at 96 DPI, which GTK scales
// by the monitor's scale factor. Everything here runs on the GTK thread,
// except keepOutOfCapture.
#ifndef OVRIX_UI_TOOLKIT_GTK_H_
#define OVRIX_UI_TOOLKIT_GTK_H_

#include <gtk/gtk.h>

#include <functional>
#include <string>

#include "core/cancel.h"
#include "ui/layout.h"

namespace ovrix::ui::gtk {

inline constexpr char kTitle[] = "OVRIX Connect";

// Installs the look of the agent's windows (fonts by widget name and window
// class) for the default screen. Once, when GTK starts.
void InstallStyle();

// The primary monitor (the first one when none is primary) in GTK's units,
// read afresh from the X server so that a change of monitors counts at once;
// GDK's own idea of it when the server has no monitor list.
[[nodiscard]] placement PrimaryArea();

// The X window of a realised widget's toplevel; 0 before it is realised.
[[nodiscard]] unsigned long XidOf(GtkWidget* widget);

// A dialog window of the agent: titled, kept above the others, not
// resizable, styled by style_class, holding a fixed container of width ×
// height for its widgets. Not shown yet.
struct dialog {
  GtkWidget* window;
  GtkWidget* fixed;
};
[[nodiscard]] dialog NewDialog(const char* style_class, int width, int height);

// Runs fn instead of closing window when the person presses Esc in it or asks
// to close it (the close button of its frame).
void OnDismiss(GtkWidget* window, std::function<void()> fn);

// A label for a message of several lines at (x, y) in fixed, w × h, wrapped
// at its width and starting at its top.
GtkWidget* AddMessage(GtkWidget* fixed, const std::string& text, int x, int y, int w, int h);

// A label at (x, y) in fixed, w × h, left-aligned and vertically centred,
// with text as it is (no markup, no mnemonics). name styles it ("" for
// none).
GtkWidget* AddLabel(GtkWidget* fixed, const std::string& text, int x, int y, int w, int h,
                    const char* name);
GtkWidget* AddButton(GtkWidget* fixed, const char* text, int x, int y, int w, int h);

// Runs tick on the GTK thread every ms milliseconds for as long as it
// returns true; the first run is ms from now. Gives the source's id, for
// g_source_remove.
guint Every(guint ms, std::function<bool()> tick);

// A duration as a timer's milliseconds: at least 1, at most what a timer
// takes.
[[nodiscard]] guint TimerMs(core::Clock::duration d);

// Runs fn once when widget is destroyed.
void OnDestroy(GtkWidget* widget, std::function<void()> fn);

// Sets a label's text; text that is not valid UTF-8 leaves it unchanged.
void SetText(GtkWidget* label, const std::string& text);

// Asks that a window stay out of the technician's picture (exclude) or may
// show in it again. X11 has no way to keep a window out of a screen capture:
// the first request for exclusion in the process writes a note to the log
// and nothing else happens. Any thread.
void keepOutOfCapture(bool exclude);

}  // namespace ovrix::ui::gtk

#endif  // OVRIX_UI_TOOLKIT_GTK_H_
