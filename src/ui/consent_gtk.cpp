#include "ui/consent_gtk.h"

#include <gtk/gtk.h>

#include <atomic>
#include <utility>

#include "core/signal.h"
#include "ui/gtk_thread_gtk.h"
#include "ui/toolkit_gtk.h"

namespace ovrix::ui {
namespace {

using namespace std::chrono_literals;

constexpr auto kOpenLimit = 5s;
// Answer waits for the window's own time limit and this much more, in case
// the GTK thread is too busy to close it.
constexpr auto kAnswerGrace = 5s;

constexpr int kWidth = 464;
constexpr int kHeight = 330;

class GtkConsent final : public ConsentDialog, public std::enable_shared_from_this<GtkConsent> {
 public:
  explicit GtkConsent(core::Clock::duration limit) : limit_(limit) {}

  bool Answer() override {
    if (!decided_.WaitFor(limit_ + kAnswerGrace)) {
      Cancel();
      return false;
    }
    return allowed_.load();
  }

  void Cancel() override {
    (void)gtk::Post([self = shared_from_this()] { self->destroy(); });
  }

  // On the GTK thread.
  void build(const std::string& text) {
    const gtk::dialog made = gtk::NewDialog("ovrix-consent", kWidth, kHeight);
    window_ = made.window;
    GtkWindow* window = GTK_WINDOW(window_);
    GtkWidget* fixed = made.fixed;
    gtk::AddMessage(fixed, text, 16, 14, 432, 250);
    GtkWidget* allow = gtk::AddButton(fixed, "Allow", 136, 280, 150, 34);
    GtkWidget* refuse = gtk::AddButton(fixed, "Don't allow", 300, 280, 150, 34);

    g_signal_connect(allow, "clicked", G_CALLBACK(+[](GtkButton*, gpointer self) {
                       auto* consent = static_cast<GtkConsent*>(self);
                       consent->allowed_.store(true);
                       consent->destroy();
                     }),
                     this);
    g_signal_connect(refuse, "clicked", G_CALLBACK(+[](GtkButton*, gpointer self) {
                       static_cast<GtkConsent*>(self)->destroy();
                     }),
                     this);
    gtk::OnDismiss(window_, [this] { destroy(); });
    self_ = shared_from_this();
    gtk::OnDestroy(window_, [this] { onDestroyed(); });

    timer_ = gtk::Every(gtk::TimerMs(limit_), [this] {
      timer_ = 0;
      destroy();
      return false;
    });

    gtk_widget_set_can_default(refuse, TRUE);
    gtk_window_set_default(window, refuse);
    gtk_widget_show_all(fixed);
    gtk_window_set_focus(window, refuse);
    const placement place = centredOn(gtk::PrimaryArea(), kWidth, kHeight);
    gtk_window_move(window, place.x, place.y);
    // Presenting a window that is already shown also gives it the focus,
    // even with no window manager to do so on mapping.
    gtk_widget_show(window_);
    gtk_window_present(window);
  }

 private:
  void destroy() {
    if (window_ != nullptr) gtk_widget_destroy(window_);
  }

  void onDestroyed() {
    if (timer_ != 0) g_source_remove(timer_);
    timer_ = 0;
    window_ = nullptr;
    decided_.Set();
    // Last: this may be the last share.
    std::shared_ptr<GtkConsent> keep = std::move(self_);
  }

  const core::Clock::duration limit_;
  std::atomic<bool> allowed_{false};
  core::Signal decided_;
  // GTK thread only.
  GtkWidget* window_ = nullptr;
  guint timer_ = 0;
  std::shared_ptr<GtkConsent> self_;  // the window's share, dropped when it goes
};

}  // namespace

core::Result<std::shared_ptr<ConsentDialog>> OpenConsent(const std::string& text,
                                                         core::Clock::duration limit) {
  if (core::Status started = gtk::Start(); !started) {
    return core::Fail(core::Errorf("consent window: {}", started.error()));
  }
  auto consent = std::make_shared<GtkConsent>(limit);
  core::Result<bool> shown = gtk::Call<bool>(
      [consent, text] {
        consent->build(text);
        return true;
      },
      kOpenLimit);
  if (!shown) {
    consent->Cancel();
    return core::Fail(core::Errorf("consent window: {}", shown.error()));
  }
  return consent;
}

}  // namespace ovrix::ui
