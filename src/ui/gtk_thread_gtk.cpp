#include "ui/gtk_thread_gtk.h"

#include <gtk/gtk.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <utility>

#include "core/thread.h"
#include "ui/toolkit_gtk.h"

namespace ovrix::ui::gtk {
namespace {

constexpr auto kStartLimit = std::chrono::seconds(10);
// How long the process's exit waits for the thread to leave its main loop.
constexpr auto kStopLimit = std::chrono::seconds(1);

using Task = std::function<void()>;

gboolean runTask(gpointer data) {
  (*static_cast<Task*>(data))();
  return G_SOURCE_REMOVE;
}

void dropTask(gpointer data) {
  std::unique_ptr<Task>(static_cast<Task*>(data)).reset();
}

class GtkThread;
GtkThread& Thread();

// The thread and what it reported. Process-wide because GTK is.
class GtkThread {
 public:
  core::Status Start() {
    std::call_once(once_, [this] {
      // Before the libraries' own teardown: Xlib's frees the lock that a
      // window still handling an event would take.
      std::atexit([] { Thread().Stop(kStopLimit); });
      core::Go([this] { Run(); });
    });
    if (!started_.WaitFor(kStartLimit)) {
      return core::Fail(core::Errorf("gtk: GTK did not start in time: {}", ErrNoGtk));
    }
    std::lock_guard lock(mu_);
    return outcome_;
  }

  bool Post(Task task) {
    if (!running_.load(std::memory_order_acquire)) return false;
    auto owned = std::make_unique<Task>(std::move(task));
    g_idle_add_full(G_PRIORITY_DEFAULT, runTask, owned.release(), dropTask);
    return true;
  }

  bool OnThread() const {
    return running_.load(std::memory_order_acquire) && std::this_thread::get_id() == id_;
  }

  // Ends the main loop and waits at most limit for the thread to leave it.
  // Tasks posted later are dropped. Not from the GTK thread itself, which
  // needs no waiting for.
  void Stop(core::Clock::duration limit) {
    if (OnThread() || !Post([] { gtk_main_quit(); })) return;
    (void)stopped_.WaitFor(limit);
  }

 private:
  void Run() {
    if (gtk_init_check(nullptr, nullptr) == FALSE) {
      const char* display = std::getenv("DISPLAY");
      {
        std::lock_guard lock(mu_);
        outcome_ =
            core::Fail(core::Errorf("gtk: cannot open the display {}: {}",
                                    display != nullptr ? display : "(DISPLAY unset)", ErrNoGtk));
      }
      started_.Set();
      return;
    }
    InstallStyle();
    id_ = std::this_thread::get_id();
    running_.store(true, std::memory_order_release);
    started_.Set();
    gtk_main();
    running_.store(false, std::memory_order_release);
    stopped_.Set();
  }

  std::once_flag once_;
  core::Signal started_;
  core::Signal stopped_;  // set when the main loop has ended
  std::mutex mu_;         // guards outcome_
  core::Status outcome_;
  std::thread::id id_;  // written before running_ is set
  std::atomic<bool> running_{false};
};

// Never destroyed: the thread runs until the process ends, and late posts
// from threads still finishing must find it.
GtkThread& Thread() {
  static GtkThread& thread = *new GtkThread;
  return thread;
}

}  // namespace

core::Status Start() {
  return Thread().Start();
}

bool Post(std::function<void()> task) {
  return Thread().Post(std::move(task));
}

bool OnThread() {
  return Thread().OnThread();
}

}  // namespace ovrix::ui::gtk
