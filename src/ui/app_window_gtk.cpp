/*
 * Runs a small GTK status window that shows a code and a status line, and a separate error box.
 * Show stores the newest Screen under a mutex and posts a repaint to the GTK thread; calls that
 * come while one is pending share it, so screens in between may never be painted. Widgets belong
 * to the GTK thread, while other threads see only the locked Screen, atomics and signals. A first
 * close by the user merely raises a signal; Close then destroys the window and waits for that. The
 * window holds a share of its own AppWindow until it is destroyed.
 */
#include "ui/app_window_gtk.h"

#include <gtk/gtk.h>

#include <chrono>
#include <utility>

#include "core/log.h"
#include "ui/gdkx_gtk.h"
#include "ui/gtk_thread_gtk.h"
#include "ui/own_x11.h"
#include "ui/toolkit_gtk.h"

namespace ovrix::ui {
namespace {

using namespace std::chrono_literals;

// Open gives up after the first limit, Close stops waiting for the window to go after the second,
// and Alert stops waiting for an answer after the third.
constexpr auto kOpenLimit = 5s;
constexpr auto kCloseLimit = 2s;
constexpr auto kAlertLimit = std::chrono::minutes(10);
// X11 window managers minimise asynchronously; whether it took is looked at
// this long after asking.
constexpr guint kMinimiseCheckMs = 1000;

// The client area, laid out as the controls below need it.
constexpr int kWidth = 444;
// Positions are absolute: the labels span 24 to 420 and the Close button 320 to 420, which leaves
// 24 on either side of 444. The button ends at 270 of 290. Change these sizes together with the
// coordinates in build.
constexpr int kHeight = 290;

constexpr char kCodeLabel[] = "Your code";
constexpr char kWarning[] = "Give this code only to someone you trust.";
constexpr char kClosing[] = "Closing…";

}  // namespace

struct AppWindow::Widgets {
  // Null before build and again after destruction; posted work tests it before touching the
  // window.
  GtkWidget* window = nullptr;
  GtkWidget* label = nullptr;
  GtkWidget* code = nullptr;
  GtkWidget* hint = nullptr;
  GtkWidget* stat = nullptr;
  GtkWidget* close = nullptr;
  bool live = false;       // Live at the last repaint
  bool minimised = false;  // minimised for the live period
  // The window's share of its AppWindow, so that its handlers always find
  // it; dropped when the window is destroyed.
  std::shared_ptr<AppWindow> self;
};

struct AppWindowHandlers {
  static void onDestroy(GtkWidget*, gpointer self) { static_cast<AppWindow*>(self)->onDestroyed(); }
  static gboolean onDelete(GtkWidget*, GdkEvent*, gpointer self) {
    static_cast<AppWindow*>(self)->closing();
    // TRUE keeps GTK from destroying the window by default.
    return TRUE;  // the window decides for itself
  }
  static void onCloseClicked(GtkButton*, gpointer self) {
    static_cast<AppWindow*>(self)->closing();
  }
  static gboolean onFocusIn(GtkWidget* window, GdkEvent*, gpointer) {
    // Ends the call for attention that ComeForward makes during a live period.
    gtk_window_set_urgency_hint(GTK_WINDOW(window), FALSE);
    return FALSE;
  }
};

AppWindow::AppWindow(Token, ShowCmd show_cmd)
    : show_cmd_(std::move(show_cmd)), w_(std::make_unique<Widgets>()) {
  screen_.Status = kFirstStatus;
}

AppWindow::~AppWindow() = default;

core::Result<std::shared_ptr<AppWindow>> AppWindow::Open(bool show, ShowCmd show_cmd) {
  if (core::Status started = gtk::Start(); !started) return core::Fail(started.error());
  auto window = std::make_shared<AppWindow>(Token{}, std::move(show_cmd));
  // Two results are nested: the outer one tells whether build ran within the limit, the inner one
  // whether it worked. The lambda holds its own share, so the object stays alive even if the wait
  // ends first.
  core::Result<core::Status> built =
      gtk::Call<core::Status>([window, show] { return window->build(show); }, kOpenLimit);
  if (!built) {
    if (core::Is(built.error(), core::ErrTimeout)) {
      return core::Fail(core::Error::New("the window took too long to open"));
    }
    return core::Fail(built.error());
  }
  if (!*built) return core::Fail(built->error());
  window->poke();  // a Show that raced with the build is not lost
  return window;
}

core::Status AppWindow::build(bool show) {
  Widgets& w = *w_;
  w.window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWindow* window = GTK_WINDOW(w.window);
  gtk_window_set_title(window, gtk::kTitle);
  gtk_window_set_resizable(window, FALSE);
  // Shown again after a live period without taking the focus; coming to the
  // front is always asked for explicitly.
  gtk_window_set_focus_on_map(window, FALSE);
  gtk_style_context_add_class(gtk_widget_get_style_context(w.window), "ovrix-status");

  GtkWidget* fixed = gtk_fixed_new();
  gtk_widget_set_size_request(fixed, kWidth, kHeight);
  gtk_container_add(GTK_CONTAINER(w.window), fixed);
  gtk::AddLabel(fixed, gtk::kTitle, 24, 14, 396, 32, "ovrix-title");
  w.label = gtk::AddLabel(fixed, "", 24, 58, 396, 22, "");
  w.code = gtk::AddLabel(fixed, "", 24, 80, 396, 58, "ovrix-code");
  w.hint = gtk::AddLabel(fixed, "", 24, 146, 396, 22, "");
  w.stat = gtk::AddLabel(fixed, "", 24, 180, 396, 50, "");
  gtk_label_set_line_wrap(GTK_LABEL(w.stat), TRUE);
  gtk_label_set_max_width_chars(GTK_LABEL(w.stat), 1);  // wrap at the label's width
  gtk_label_set_yalign(GTK_LABEL(w.stat), 0.0F);
  w.close = gtk::AddButton(fixed, "Close", 320, 236, 100, 34);

  g_signal_connect(w.window, "destroy", G_CALLBACK(&AppWindowHandlers::onDestroy), this);
  g_signal_connect(w.window, "delete-event", G_CALLBACK(&AppWindowHandlers::onDelete), this);
  g_signal_connect(w.close, "clicked", G_CALLBACK(&AppWindowHandlers::onCloseClicked), this);
  g_signal_connect(w.window, "focus-in-event", G_CALLBACK(&AppWindowHandlers::onFocusIn), nullptr);
  // A deliberate cycle: the handlers above get a raw this, which stays valid because the window
  // owns a share. onDestroyed breaks it.
  w.self = shared_from_this();

  const placement place = centredOn(gtk::PrimaryArea(), kWidth, kHeight);
  gtk_window_move(window, place.x, place.y);
  // Shows the content but not the window, so the window can stay hidden when show is false.
  // Realizing it creates the X window anyway, which gives XidOf an id to read.
  gtk_widget_show_all(fixed);
  gtk_widget_realize(w.window);

  Screen screen;
  {
    std::lock_guard lock(mu_);
    screen = screen_;
  }
  paint(screen);
  if (show) {
    // Presenting a window that is already shown also gives it the focus,
    // even with no window manager to do so on mapping.
    gtk_widget_show(w.window);
    gtk_window_present(window);
  }
  xid_.store(gtk::XidOf(w.window));
  // Comes last: the release store pairs with the acquire load in poke, so a thread that sees true
  // also sees what build set up.
  built_.store(true, std::memory_order_release);
  return {};
}

// With Seq 7 stored, 5 is dropped, while 7 and 8 are taken. Seq 0 skips the check and, once
// stored, lets any number follow.
void AppWindow::Show(const Screen& screen) {
  {
    std::lock_guard lock(mu_);
    // One that was overtaken on its way here changes nothing.
    if (screen.Seq != 0 && screen.Seq < screen_.Seq) return;
    screen_ = screen;
  }
  poke();
}

void AppWindow::poke() {
  if (!built_.load(std::memory_order_acquire)) return;
  // Only the call that turns the flag on posts a repaint. If posting fails the flag is cleared
  // again, or later calls would wait for a repaint that never comes.
  if (pending_.exchange(true)) return;
  if (!gtk::Post([self = shared_from_this()] { self->repaint(); })) pending_.store(false);
}

void AppWindow::repaint() {
  // Cleared before the copy is made: a Show that arrives after the copy then posts another repaint
  // instead of being lost.
  pending_.store(false);
  Screen screen;
  {
    std::lock_guard lock(mu_);
    screen = screen_;
  }
  Widgets& w = *w_;
  if (w.window == nullptr) return;
  paint(screen);
  // Text is painted each time, but hiding and showing happen only when Live changes.
  if (screen.Live == w.live) return;
  w.live = screen.Live;
  gtk::keepOutOfCapture(screen.Live);
  // A ShowCmd given to Open takes the place of loggedShow, and with it of the later check that
  // minimising took.
  const ShowCmd& show = show_cmd_;
  if (screen.Live) {
    w.minimised = true;
    if (show) {
      show(kShowMinNoActive);
    } else {
      loggedShow(kShowMinNoActive);
    }
  } else if (w.minimised) {
    w.minimised = false;
    if (show) {
      show(kShowNoActivate);
    } else {
      loggedShow(kShowNoActivate);
    }
  }
}

void AppWindow::paint(const Screen& screen) {
  const Widgets& w = *w_;
  const bool has_code = !screen.Code.empty();
  gtk::SetText(w.label, has_code ? kCodeLabel : "");
  gtk::SetText(w.hint, has_code ? kWarning : "");
  gtk::SetText(w.code, screen.Code);
  // Once closing has begun, a late Screen must not overwrite the closing text.
  if (!closed_.IsSet()) gtk::SetText(w.stat, screen.Status);
}

namespace {

bool iconic(GtkWidget* window) {
  GdkWindow* gdk = gtk_widget_get_window(window);
  // Before the widget is realized there is no GdkWindow, which counts as not minimised.
  return gdk != nullptr && (gdk_window_get_state(gdk) & GDK_WINDOW_STATE_ICONIFIED) != 0;
}

bool visible(GtkWidget* window) {
  return gtk_widget_get_visible(window) && !iconic(window);
}

}  // namespace

void AppWindow::loggedShow(int command) {
  GtkWidget* window = w_->window;
  // Read before the change, since the log line reports the state before and after.
  const bool was_visible = visible(window);
  if (command == kShowNoActivate) {
    gtk_window_deiconify(GTK_WINDOW(window));
    gtk_widget_show(window);
  } else {
    gtk_window_iconify(GTK_WINDOW(window));
  }
  core::Logf("app window: ShowWindow({}) returned {} (was visible: {}), now iconic={} visible={}",
             command, was_visible ? 1 : 0, was_visible, iconic(window), visible(window));
  if (command != kShowMinNoActive) return;
  gtk::Every(kMinimiseCheckMs, [self = shared_from_this()] {
    self->checkMinimised();
    return false;
  });
}

void AppWindow::checkMinimised() {
  GtkWidget* window = w_->window;
  // Gone, or live no more (the window has been shown again meanwhile).
  if (window == nullptr || !w_->live || iconic(window)) return;
  const bool was_visible = visible(window);
  // Asks a second time and leaves it at that; no further check is scheduled.
  gtk_window_iconify(GTK_WINDOW(window));
  core::Logf("app window: minimise did not take, ShowWindow({}) returned {}, now iconic={}",
             kMinimize, was_visible ? 1 : 0, iconic(window));
}

void AppWindow::closing() {
  Widgets& w = *w_;
  if (w.window == nullptr) return;
  // The first request sets closed_, leaves the window up with the closing text and disables the
  // button. A second one, say from the title bar, destroys the window at once, so the user can be
  // rid of it even if Close has not been called.
  if (closed_.IsSet()) {
    gtk_widget_destroy(w.window);
    return;
  }
  closed_.Set();
  gtk::SetText(w.stat, kClosing);
  gtk_widget_set_sensitive(w.close, FALSE);
}

void AppWindow::onDestroyed() {
  Widgets& w = *w_;
  xid_.store(0);
  // Clears the widget pointers but carries self over, so posted work that runs later finds a null
  // window. stopped_ then wakes a waiting Close.
  w = Widgets{.self = std::move(w.self)};
  stopped_.Set();
  // Last: this may be the last share of the AppWindow.
  std::shared_ptr<AppWindow> keep = std::move(w.self);
}

void AppWindow::Close() {
  closed_.Set();
  released_.Set();
  const bool posted = gtk::Post([self = shared_from_this()] {
    if (self->w_->window != nullptr) gtk_widget_destroy(self->w_->window);
  });
  // Without a posted task there may be nothing to set stopped_, so the wait is skipped.
  if (posted) (void)stopped_.WaitFor(kCloseLimit);
}

std::optional<session::ScreenRect> AppWindow::ShownRect() {
  const unsigned long xid = xid_.load();
  // The id is 0 until build has finished and again after destruction, so there is no rectangle to
  // give.
  if (xid == 0) return std::nullopt;
  return ShownRectOf(xid);
}

void AppWindow::ComeForward() {
  (void)gtk::Post([self = shared_from_this()] {
    GtkWidget* window = self->w_->window;
    if (window == nullptr) return;
    // In a live period the window stays minimised and only asks for attention.
    if (self->w_->live) {
      gtk_window_set_urgency_hint(GTK_WINDOW(window), TRUE);
      return;
    }
    gtk_window_deiconify(GTK_WINDOW(window));
    gtk_widget_show(window);
    GdkWindow* gdk = gtk_widget_get_window(window);
    // A request from another process carries no user time of its own; the
    // server's time makes window managers let the window come forward.
    const guint32 now =
        gdk != nullptr && GDK_IS_X11_WINDOW(gdk) ? gdk_x11_get_server_time(gdk) : GDK_CURRENT_TIME;
    gtk_window_present_with_time(GTK_WINDOW(window), now);
  });
}

void Alert(const std::string& text, std::stop_token token) {
  // GTK takes UTF-8 only; other text shows no box and returns at once.
  if (g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr) == FALSE) return;
  if (!gtk::Start()) return;
  // Shared, because the wait below can end while the box is still open, and the box sets the
  // signal later.
  auto dismissed = std::make_shared<core::Signal>();
  const bool posted = gtk::Post([text, dismissed] {
    // The text goes in as an argument, so a percent sign in it is not read as a format.
    GtkWidget* box = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_ERROR,
                                            GTK_BUTTONS_OK, "%s", text.c_str());
    gtk_window_set_title(GTK_WINDOW(box), gtk::kTitle);
    gtk_window_set_keep_above(GTK_WINDOW(box), TRUE);
    g_signal_connect(box, "response", G_CALLBACK(+[](GtkDialog* dialog, gint, gpointer) {
                       gtk_widget_destroy(GTK_WIDGET(dialog));
                     }),
                     nullptr);
    // Tied to destruction rather than to the response, so whatever removes the box also ends the
    // wait.
    gtk::OnDestroy(box, [dismissed] { dismissed->Set(); });
    gtk_window_present(GTK_WINDOW(box));
  });
  // A stop request or the limit ends the wait only; the box stays until it is dismissed.
  if (posted) (void)dismissed->Wait(std::move(token), core::DeadlineAfter(kAlertLimit));
}

}  // namespace ovrix::ui
