/*
 * Builds the agent's GTK windows from small pieces: a dialog with a fixed container, labels and
 * buttons placed in it by coordinates, and timers and signals that run C++ functions. Each
 * function handed to GLib is moved to the heap and owned by its timer or signal handler, which
 * frees it through drop when it goes. AddLabel and AddMessage set their text through SetText, so
 * the UTF-8 check is in one place. PrimaryArea converts the X server's pixels to GTK's units.
 */
#include "ui/toolkit_gtk.h"

#include <algorithm>
#include <atomic>
#include <memory>
#include <utility>
#include <vector>

#include "capture/monitors_x11.h"
#include "core/log.h"
#include "ui/gdkx_gtk.h"

namespace ovrix::ui::gtk {
namespace {

// Font sizes follow the windows' own: 15 px in the status window with a
// 22 px title and a 44 px code, 18 px in the consent window, 14 px on the
// indicator bar, whose End button must fit its 32-pixel height.
constexpr char kStyle[] = R"css(
window.ovrix-status { font-size: 15px; }
#ovrix-title { font-size: 22px; font-weight: bold; }
#ovrix-code { font-size: 44px; font-weight: bold; }
window.ovrix-consent { font-size: 18px; }
window.ovrix-notice { font-size: 16px; }
window.ovrix-bar { font-size: 14px; border: 1px solid #5f6368; }
window.ovrix-bar button { min-height: 0; padding: 0 8px; }
)css";

using Tick = std::function<bool()>;
using Task = std::function<void()>;

// Frees what a release() handed to GLib as a bare pointer. T must be the very type that was
// released, since gpointer carries no type to check against.
template <typename T>
void drop(gpointer data) {
  std::unique_ptr<T>(static_cast<T*>(data)).reset();
}

}  // namespace

guint Every(guint ms, std::function<bool()> tick) {
  auto owned = std::make_unique<Tick>(std::move(tick));
  // The source owns the tick from here on. GLib calls drop when the source goes, whether tick
  // returned false or someone called g_source_remove, so the caller frees nothing.
  return g_timeout_add_full(
      G_PRIORITY_DEFAULT, ms,
      [](gpointer data) -> gboolean {
        return (*static_cast<Tick*>(data))() ? G_SOURCE_CONTINUE : G_SOURCE_REMOVE;
      },
      owned.release(), &drop<Tick>);
}

guint TimerMs(core::Clock::duration d) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  // The cast to milliseconds truncates, so 0.5 ms becomes 0 and is raised to 1. A negative
  // duration also gives 1; without the lower bound the cast to guint would turn it into a very
  // long wait.
  return static_cast<guint>(std::clamp<long long>(ms, 1, G_MAXINT));
}

dialog NewDialog(const char* style_class, int width, int height) {
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), kTitle);
  gtk_window_set_resizable(GTK_WINDOW(window), FALSE);
  gtk_window_set_keep_above(GTK_WINDOW(window), TRUE);
  gtk_window_set_type_hint(GTK_WINDOW(window), GDK_WINDOW_TYPE_HINT_DIALOG);
  gtk_style_context_add_class(gtk_widget_get_style_context(window), style_class);
  GtkWidget* fixed = gtk_fixed_new();
  // The window can't be resized, so it takes its size from this request on its content.
  gtk_widget_set_size_request(fixed, width, height);
  gtk_container_add(GTK_CONTAINER(window), fixed);
  return {window, fixed};
}

void OnDismiss(GtkWidget* window, std::function<void()> fn) {
  // Each handler owns a copy of fn, dropped when the handler goes.
  const auto destroyTask = [](gpointer data, GClosure*) { drop<Task>(data); };
  g_signal_connect_data(window, "key-press-event",
                        G_CALLBACK(+[](GtkWidget*, GdkEventKey* key, gpointer data) -> gboolean {
                          // FALSE passes other keys on, so that Tab, Enter and typing still reach
                          // the widgets.
                          if (key->keyval != GDK_KEY_Escape) return FALSE;
                          (*static_cast<Task*>(data))();
                          return TRUE;
                        }),
                        std::make_unique<Task>(fn).release(), destroyTask, GConnectFlags{});
  g_signal_connect_data(
      window, "delete-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer data) -> gboolean {
        (*static_cast<Task*>(data))();
        // TRUE stops GTK's default answer to a close request, which would destroy the window.
        // Whether it closes is left to fn.
        return TRUE;
      }),
      std::make_unique<Task>(std::move(fn)).release(), destroyTask, GConnectFlags{});
}

GtkWidget* AddMessage(GtkWidget* fixed, const std::string& text, int x, int y, int w, int h) {
  GtkWidget* message = AddLabel(fixed, text, x, y, w, h, "ovrix-message");
  gtk_label_set_line_wrap(GTK_LABEL(message), TRUE);
  gtk_label_set_max_width_chars(GTK_LABEL(message), 1);  // wrap at the label's width
  // Overrides the vertical centring that AddLabel has set, so it must come after that call.
  gtk_label_set_yalign(GTK_LABEL(message), 0.0F);
  return message;
}

void OnDestroy(GtkWidget* widget, std::function<void()> fn) {
  auto owned = std::make_unique<Task>(std::move(fn));
  g_signal_connect_data(
      widget, "destroy",
      G_CALLBACK(+[](GtkWidget*, gpointer data) { (*static_cast<Task*>(data))(); }),
      owned.release(), [](gpointer data, GClosure*) { drop<Task>(data); }, GConnectFlags{});
}

void InstallStyle() {
  GtkCssProvider* provider = gtk_css_provider_new();
  gtk_css_provider_load_from_data(provider, kStyle, -1, nullptr);
  // The screen takes its own reference to the provider, so the one held here is given up below.
  // Application priority puts these rules above the theme's.
  gtk_style_context_add_provider_for_screen(gdk_screen_get_default(), GTK_STYLE_PROVIDER(provider),
                                            GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  g_object_unref(provider);
}

placement PrimaryArea() {
  GdkDisplay* display = gdk_display_get_default();
  GdkWindow* root = gdk_get_default_root_window();
  // The divisor for the X server's pixels below, kept at 1 or more. With a scale of 2, a monitor
  // of 3840 × 2160 becomes 1920 × 1080 in GTK's units.
  const int scale = std::max(gdk_window_get_scale_factor(root), 1);
  if (GDK_IS_X11_DISPLAY(display)) {
    // An X error while the monitors are read would end the process through GDK's default handler.
    // The trap swallows it, and a missing or empty list then leads to GDK's answer below.
    gdk_x11_display_error_trap_push(display);
    auto monitors = capture::readMonitors(gdk_x11_display_get_xdisplay(display),
                                          gdk_x11_get_default_root_xwindow());
    gdk_x11_display_error_trap_pop_ignored(display);
    if (monitors && !monitors->empty()) {
      auto primary = std::find_if(monitors->begin(), monitors->end(),
                                  [](const capture::MonitorEntry& m) { return m.Info.Primary; });
      const capture::Monitor& m = (primary != monitors->end() ? *primary : monitors->front()).Info;
      return placement{m.X / scale, m.Y / scale, m.W / scale, m.H / scale};
    }
  }
  GdkMonitor* monitor = gdk_display_get_primary_monitor(display);
  if (monitor == nullptr) monitor = gdk_display_get_monitor(display, 0);
  // Stays in use only when GDK knows no monitor at all. GDK's geometry is already in GTK's units,
  // so it isn't divided by scale.
  GdkRectangle area{0, 0, 1024, 768};
  if (monitor != nullptr) gdk_monitor_get_geometry(monitor, &area);
  return placement{area.x, area.y, area.width, area.height};
}

unsigned long XidOf(GtkWidget* widget) {
  GdkWindow* window = gtk_widget_get_window(gtk_widget_get_toplevel(widget));
  // The null test must come first, since a widget has no GdkWindow before it is realised. A window
  // of another backend, such as Wayland, has no X id and also gives 0.
  if (window == nullptr || !GDK_IS_X11_WINDOW(window)) return 0;
  return GDK_WINDOW_XID(window);
}

GtkWidget* AddLabel(GtkWidget* fixed, const std::string& text, int x, int y, int w, int h,
                    const char* name) {
  GtkWidget* label = gtk_label_new(nullptr);
  // The label starts empty, so text that isn't valid UTF-8 leaves it blank. The size request below
  // is a minimum: content that needs more room can still make the label larger.
  SetText(label, text);
  gtk_label_set_xalign(GTK_LABEL(label), 0.0F);
  gtk_label_set_yalign(GTK_LABEL(label), 0.5F);
  gtk_widget_set_size_request(label, w, h);
  // Only the empty string means no name; name is read here, so it must not be null.
  if (name[0] != '\0') gtk_widget_set_name(label, name);
  gtk_fixed_put(GTK_FIXED(fixed), label, x, y);
  return label;
}

GtkWidget* AddButton(GtkWidget* fixed, const char* text, int x, int y, int w, int h) {
  GtkWidget* button = gtk_button_new_with_label(text);
  gtk_widget_set_size_request(button, w, h);
  gtk_fixed_put(GTK_FIXED(fixed), button, x, y);
  return button;
}

void SetText(GtkWidget* label, const std::string& text) {
  // With a length given, the check also refuses a NUL inside text, so c_str() below can't cut the
  // text short. Empty text is valid and clears the label.
  if (g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr) == FALSE) return;
  gtk_label_set_text(GTK_LABEL(label), text.c_str());
}

void keepOutOfCapture(bool exclude) {
  if (!exclude) return;
  // Once per process, whichever window asks.
  static std::atomic<bool> noted{false};
  // exchange returns the old value, so of several threads arriving together exactly one writes the
  // note. Requests to show a window return earlier and don't use it up.
  if (noted.exchange(true)) return;
  core::Logf(
      "this Windows can't keep the {} windows out of the technician's picture ({}); "
      "they show in it",
      kTitle, "x11: no window can be kept out of a screen capture");
}

}  // namespace ovrix::ui::gtk
