/*
 * Shows the bar as a GTK popup whose widgets are touched only by work on the GTK thread.
 * StartIndicator posts build, which makes the window, starts the raise timer and reports through
 * started_; SetText and Close then reach the window through tasks of their own. closing_ tells a
 * requested end from a loss: onDestroyed reads it when the window goes, reports a loss through
 * on_fail_, and sets stopped_ to release WaitGone.
 */
#include "ui/indicator_gtk.h"

#include <gtk/gtk.h>

#include <atomic>
#include <utility>

#include "core/log.h"
#include "core/signal.h"
#include "core/thread.h"
#include "ui/gtk_thread_gtk.h"
#include "ui/own_x11.h"
#include "ui/toolkit_gtk.h"

namespace ovrix::ui {
namespace {

constexpr guint kRaiseEveryMs = 1000;

// Runs fn on a thread of its own, so that neither the person's End nor a
// failure report ever holds up the GTK thread.
void detached(const std::function<void()>& fn) {
  if (fn) core::Go(fn);
}

class GtkIndicator final : public IndicatorView, public std::enable_shared_from_this<GtkIndicator> {
 public:
  GtkIndicator(const std::string& technician, std::function<void()> on_end,
               std::function<void()> on_fail, std::function<void(bool)> started)
      : label_(IndicatorLabel(technician)),
        on_end_(std::move(on_end)),
        on_fail_(std::move(on_fail)),
        started_(std::move(started)) {}

  // IndicatorView.
  void SetText(const std::string& text, core::Clock::duration limit) override {
    if (closing_.load()) return;
    (void)gtk::Call<bool>(
        [self = shared_from_this(), text] {
          // Checked again here because the window may have gone between queueing and running;
          // onDestroyed nulls text_.
          if (self->text_ != nullptr && !self->closing_.load()) gtk::SetText(self->text_, text);
          return true;
        },
        limit);
  }

  void Close() override {
    // Set before the task is posted: onDestroyed would otherwise take this close for a loss and
    // call on_fail_. It also stops a build that is still queued.
    closing_.store(true);
    (void)gtk::Post([self = shared_from_this()] { self->destroy(); });
  }

  // Not for the GTK thread, which would block the very work that sets stopped_.
  bool WaitGone(core::Clock::duration limit) override { return stopped_.WaitFor(limit); }

  std::optional<session::ScreenRect> ShownRect() override {
    const unsigned long xid = xid_.load();
    // Zero both before build has shown the window and after onDestroyed.
    if (xid == 0) return std::nullopt;
    return ShownRectOf(xid);
  }

  // On the GTK thread.
  void build() {
    if (closing_.load()) {
      // Closed before it was ever up.
      stopped_.Set();
      if (started_) started_(false);
      return;
    }
    const placement bar = indicatorPlacement(gtk::PrimaryArea(), kBaseDPI);
    window_ = gtk_window_new(GTK_WINDOW_POPUP);
    GtkWindow* window = GTK_WINDOW(window_);
    gtk_window_set_title(window, gtk::kTitle);
    gtk_window_set_accept_focus(window, FALSE);
    gtk_window_set_focus_on_map(window, FALSE);
    gtk_window_set_skip_taskbar_hint(window, TRUE);
    gtk_window_set_skip_pager_hint(window, TRUE);
    gtk_window_set_keep_above(window, TRUE);
    gtk_window_set_resizable(window, FALSE);
    gtk_style_context_add_class(gtk_widget_get_style_context(window_), "ovrix-bar");

    GtkWidget* frame = gtk_frame_new(nullptr);
    gtk_container_add(GTK_CONTAINER(window_), frame);
    GtkWidget* fixed = gtk_fixed_new();
    // Leaves one pixel on each side for the frame: a 940 by 32 bar gets a 938 by 30 content area.
    gtk_widget_set_size_request(fixed, bar.width - 2, bar.height - 2);
    gtk_container_add(GTK_CONTAINER(frame), fixed);
    // At a width of 940 the label spans 10 to 860 and the button 868 to 932, so a long text is
    // ellipsized before it reaches the button.
    text_ = gtk::AddLabel(fixed, label_, 10, 0, bar.width - 90, 30, "ovrix-bar-text");
    gtk_label_set_ellipsize(GTK_LABEL(text_), PANGO_ELLIPSIZE_END);
    gtk_label_set_single_line_mode(GTK_LABEL(text_), TRUE);
    GtkWidget* end = gtk::AddButton(fixed, "End", bar.width - 72, 3, 64, 24);
    g_signal_connect(end, "clicked", G_CALLBACK(+[](GtkButton*, gpointer self) {
                       detached(static_cast<GtkIndicator*>(self)->on_end_);
                     }),
                     this);

    // Any X client may ask the bar to close; only the program's own Close
    // takes it down.
    g_signal_connect(window_, "delete-event",
                     G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer self) -> gboolean {
                       // FALSE lets GTK go on to destroy the window; TRUE stops it there.
                       return static_cast<GtkIndicator*>(self)->closing_.load() ? FALSE : TRUE;
                     }),
                     this);
    // The handlers and the timer hold a plain this, so the window keeps its own share until
    // onDestroyed, even if every caller lets go of the bar.
    self_ = shared_from_this();
    gtk::OnDestroy(window_, [this] { onDestroyed(); });
    gtk_window_move(window, bar.x, bar.y);
    gtk_widget_set_size_request(window_, bar.width, bar.height);
    gtk_widget_show_all(window_);
    gtk::keepOutOfCapture(true);
    timer_ = gtk::Every(kRaiseEveryMs, [this] {
      if (closing_.load()) {
        // destroy runs onDestroyed, which removes the source named in timer_. Cleared first, so
        // that this source ends by returning false instead.
        timer_ = 0;
        destroy();
        return false;
      }
      raise();
      return true;
    });
    raise();
    // Only after the window is shown, since it has no X window before it is realized.
    xid_.store(gtk::XidOf(window_));
    if (started_) started_(true);
  }

 private:
  // Shown again if something took it off the screen, and put back on top.
  void raise() {
    GdkWindow* gdk = gtk_widget_get_window(window_);
    // gdk_window_show raises the window as well as mapping it, so one call does both.
    if (gdk != nullptr) gdk_window_show(gdk);
  }

  void destroy() {
    // A second call does nothing, because onDestroyed has nulled window_ by then. That covers a
    // Close whose build never made a window.
    if (window_ != nullptr) gtk_widget_destroy(window_);
  }

  void onDestroyed() {
    // A timer left running would call raise with a null window_.
    if (timer_ != 0) g_source_remove(timer_);
    timer_ = 0;
    window_ = nullptr;
    text_ = nullptr;
    xid_.store(0);
    if (!closing_.load()) {
      core::Logf("indicator stopped unasked, ending the session");
      detached(on_fail_);
    }
    stopped_.Set();
    // Last: this may be the last share.
    std::shared_ptr<GtkIndicator> keep = std::move(self_);
  }

  const std::string label_;
  const std::function<void()> on_end_;
  const std::function<void()> on_fail_;
  const std::function<void(bool)> started_;
  std::atomic<bool> closing_{false};
  std::atomic<unsigned long> xid_{0};
  core::Signal stopped_;
  // GTK thread only.
  GtkWidget* window_ = nullptr;
  GtkWidget* text_ = nullptr;
  guint timer_ = 0;
  std::shared_ptr<GtkIndicator> self_;  // the window's share, dropped when it goes
};

}  // namespace

std::shared_ptr<IndicatorView> StartIndicator(const std::string& technician,
                                              std::function<void()> on_end,
                                              std::function<void()> on_fail,
                                              std::function<void(bool)> started) {
  // May block the caller while GTK starts up.
  if (core::Status up = gtk::Start(); !up) {
    core::Logf("indicator: {}", up.error());
    return nullptr;
  }
  // Must be owned by a shared_ptr before build runs, which calls shared_from_this.
  auto bar = std::make_shared<GtkIndicator>(technician, std::move(on_end), std::move(on_fail),
                                            std::move(started));
  // The queued task holds a share, so the bar outlives a caller that drops it early. When null is
  // returned, started is never called.
  if (!gtk::Post([bar] { bar->build(); })) {
    core::Logf("indicator: {}", gtk::ErrNoGtk);
    return nullptr;
  }
  return bar;
}

}  // namespace ovrix::ui
