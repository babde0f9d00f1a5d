#include "ui/notice_gtk.h"

#include <gtk/gtk.h>

#include <atomic>
#include <utility>

#include "core/signal.h"
#include "ui/gtk_thread_gtk.h"
#include "ui/own_x11.h"
#include "ui/text.h"
#include "ui/toolkit_gtk.h"

namespace ovrix::ui {
namespace {

using namespace std::chrono_literals;

constexpr guint kCountEveryMs = 1000;

constexpr int kWidth = 420;
constexpr int kHeight = 170;

class GtkNotice final : public NoticeView, public std::enable_shared_from_this<GtkNotice> {
 public:
  GtkNotice(std::string technician, core::Clock::duration duration)
      : technician_(std::move(technician)), duration_(duration) {}

  // NoticeView.
  core::Result<bool> Ended(core::Clock::duration limit) override {
    if (!ended_.WaitFor(limit)) return core::Fail(core::ErrTimeout);
    return !ranOut_.load();
  }

  void Close() override {
    closing_.store(true);
    (void)gtk::Post([self = shared_from_this()] { self->destroy(); });
  }

  std::optional<session::ScreenRect> ShownRect() override {
    const unsigned long xid = xid_.load();
    if (xid == 0) return std::nullopt;
    return ShownRectOf(xid);
  }

  // On the GTK thread.
  void build() {
    if (closing_.load()) {
      // Given up on before it was ever up.
      ended_.Set();
      return;
    }
    const gtk::dialog made = gtk::NewDialog("ovrix-notice", kWidth, kHeight);
    window_ = made.window;
    GtkWindow* window = GTK_WINDOW(window_);
    // Keystrokes meant for another window must not land here (Space or Enter
    // on Cancel): no focus when it appears.
    gtk_window_set_focus_on_map(window, FALSE);

    GtkWidget* fixed = made.fixed;
    deadline_ = core::Clock::now() + duration_;
    message_ = gtk::AddMessage(fixed, text(), 16, 14, kWidth - 32, 96);
    GtkWidget* cancel = gtk::AddButton(fixed, "Cancel", kWidth - 166, 120, 150, 34);

    g_signal_connect(cancel, "clicked", G_CALLBACK(+[](GtkButton*, gpointer self) {
                       static_cast<GtkNotice*>(self)->destroy();
                     }),
                     this);
    gtk::OnDismiss(window_, [this] { destroy(); });
    self_ = shared_from_this();
    gtk::OnDestroy(window_, [this] { onDestroyed(); });

    end_timer_ = gtk::Every(gtk::TimerMs(duration_), [this] {
      end_timer_ = 0;
      ranOut_.store(true);
      destroy();
      return false;
    });
    count_timer_ = gtk::Every(kCountEveryMs, [this] {
      gtk::SetText(message_, text());
      return true;
    });

    gtk_widget_show_all(fixed);
    const placement place = centredOn(gtk::PrimaryArea(), kWidth, kHeight);
    gtk_window_move(window, place.x, place.y);
    gtk_widget_show(window_);
    xid_.store(gtk::XidOf(window_));
  }

 private:
  // The message with the whole seconds left, rounded up.
  std::string text() const {
    const auto left = std::chrono::ceil<std::chrono::seconds>(deadline_ - core::Clock::now());
    return NoticeText(technician_, left);
  }

  void destroy() {
    if (window_ != nullptr) gtk_widget_destroy(window_);
  }

  void onDestroyed() {
    for (guint* timer : {&end_timer_, &count_timer_}) {
      if (*timer != 0) g_source_remove(*timer);
      *timer = 0;
    }
    window_ = nullptr;
    message_ = nullptr;
    xid_.store(0);
    ended_.Set();
    // Last: this may be the last share.
    std::shared_ptr<GtkNotice> keep = std::move(self_);
  }

  const std::string technician_;
  const core::Clock::duration duration_;
  std::atomic<bool> closing_{false};
  // Set only by the end of the duration: every other way out is a cancel.
  std::atomic<bool> ranOut_{false};
  std::atomic<unsigned long> xid_{0};
  core::Signal ended_;
  // GTK thread only.
  GtkWidget* window_ = nullptr;
  GtkWidget* message_ = nullptr;
  core::Clock::time_point deadline_{};
  guint end_timer_ = 0;
  guint count_timer_ = 0;
  std::shared_ptr<GtkNotice> self_;  // the window's share, dropped when it goes
};

}  // namespace

core::Result<std::shared_ptr<NoticeView>> OpenNotice(const std::string& technician,
                                                     core::Clock::duration duration) {
  if (core::Status started = gtk::Start(); !started) {
    return core::Fail(core::Errorf("notice window: {}", started.error()));
  }
  auto notice = std::make_shared<GtkNotice>(technician, duration);
  core::Result<bool> shown = gtk::Call<bool>(
      [notice] {
        notice->build();
        return true;
      },
      kNoticeOpenLimit);
  if (!shown) {
    // Built later, it goes at once.
    notice->Close();
    return core::Fail(core::Errorf("notice window: {}", shown.error()));
  }
  return std::static_pointer_cast<NoticeView>(notice);
}

}  // namespace ovrix::ui
