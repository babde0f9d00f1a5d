#include "ui/display_lost_x11.h"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <utility>

#include "capture/xlib_x11.h"
#include "ui/gtk_thread_gtk.h"

namespace ovrix::ui {
namespace {

using Handler = std::function<void()>;

// Process-wide: Xlib's handler is one per process and takes no argument.
std::atomic<Handler*> lost{nullptr};
std::atomic<bool> met{false};

int onIOError(Display* /*display*/) {
  if (!met.exchange(true)) {
    if (Handler* fn = lost.load()) (*fn)();
    _exit(0);
  }
  // Another thread ends the process.
  while (true)
    std::this_thread::sleep_for(std::chrono::hours(1));
}

}  // namespace

void OnDisplayLost(std::function<void()> fn) {
  // GTK sets its own handler when it opens the display: ours goes after it.
  (void)gtk::Start();
  // Kept for the life of the process: the handler may run at its very end.
  auto owned = std::make_unique<Handler>(std::move(fn));
  Handler* expected = nullptr;
  if (!lost.compare_exchange_strong(expected, owned.get())) return;
  (void)owned.release();
  XSetIOErrorHandler(&onIOError);
}

}  // namespace ovrix::ui
