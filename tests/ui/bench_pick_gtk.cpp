// Whether the real file chooser (the picker program, as the agent starts it)
// holds the agent's one GTK thread, and whether the indicator bar, started
// while the chooser is busy, still comes up within its 3 s. A program, not a
// test: it prints what it saw.
//
//   build/<preset>/tests/ui/ovrix_pick_bench folder|recent|open [entries] [runs]
//
// recent: the chooser opens on its Recent view with `entries` recent files
//         (a recently-used.xbel of that many bookmarks, each an existing file).
// open:   the chooser opens on a folder of `entries` empty files (the current
//         folder, which the picker inherits, with recent files off in GTK's
//         settings.ini).
// The chooser runs in its own process, so how far it has read is not seen
// here; the bar starts as soon as the chooser's window is up.
// Runs under an Xvfb of its own (with the window manager named by
// $OVRIX_TEST_WM, if any), in a home of its own.
#include <fcntl.h>
#include <gtk/gtk.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "capture/testing/xvfb.h"
#include "ui/gtk_thread_gtk.h"
#include "ui/pick_linux.h"
#include "ui/windows_gtk.h"

// Xlib last: its macros (Status, ...) clash with the names above.
#include <X11/Xlib.h>  // NOLINT(llvm-include-order)

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;
using ovrix::ui::gtk::Call;

double ms(Clock::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

// Whether a window titled as the chooser is viewable (X's view: the chooser
// belongs to another process).
bool chooserShown(Display* display) {
  const Atom name = XInternAtom(display, "_NET_WM_NAME", False);
  const Atom utf8 = XInternAtom(display, "UTF8_STRING", False);
  std::vector<std::pair<Window, int>> todo{{DefaultRootWindow(display), 0}};
  while (!todo.empty()) {
    const auto [w, depth] = todo.back();
    todo.pop_back();
    Atom type = 0;
    int format = 0;
    unsigned long count = 0;
    unsigned long after = 0;
    unsigned char* data = nullptr;
    if (depth > 0 &&
        XGetWindowProperty(display, w, name, 0, 256, False, utf8, &type, &format, &count, &after,
                           &data) == Success &&
        data != nullptr) {
      const bool titled =
          std::string(reinterpret_cast<const char*>(data), count).starts_with("Choose a file");
      XFree(data);
      XWindowAttributes attrs{};
      if (titled && XGetWindowAttributes(display, w, &attrs) != 0 && attrs.map_state == IsViewable)
        return true;
    } else if (data != nullptr) {
      XFree(data);
    }
    if (depth == 3) continue;
    Window root = 0;
    Window parent = 0;
    Window* children = nullptr;
    unsigned int n = 0;
    if (XQueryTree(display, w, &root, &parent, &children, &n) == 0) continue;
    for (unsigned int i = 0; i < n; ++i)
      todo.emplace_back(children[i], depth + 1);
    if (children != nullptr) XFree(children);
  }
  return false;
}

void makeFiles(const fs::path& folder, int n) {
  fs::create_directories(folder);
  for (int i = 0; i < n; ++i) {
    const std::string name = (folder / ("file-" + std::to_string(i) + ".txt")).string();
    const int fd = open(name.c_str(), O_CREAT | O_WRONLY, 0644);
    if (fd >= 0) close(fd);
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  const std::string mode = argc > 1 ? argv[1] : "recent";
  const int entries = argc > 2 ? std::atoi(argv[2]) : 20000;
  const int runs = argc > 3 ? std::atoi(argv[3]) : 3;
  // Static, so that it goes only after the GTK thread has left its main loop
  // at exit (GDK ends the process with status 1 when the display goes first).
  static auto server = ovrix::capture::testing::Xvfb::Start(
      {.Width = 1366,
       .Height = 768,
       .WindowManager = ovrix::capture::testing::Xvfb::WindowManagerFromEnv()});
  if (!server) {
    std::fprintf(stderr, "%s\n", server.error().Message().c_str());
    return 1;
  }
  std::string root = (fs::temp_directory_path() / "ovrix-pick-bench-XXXXXX").string();
  if (mkdtemp(root.data()) == nullptr) return 1;
  const fs::path folder = fs::path(root) / "many";
  const auto made = Clock::now();
  makeFiles(folder, entries);
  std::printf("made %d files in %.0f ms\n", entries, ms(Clock::now() - made));
  const fs::path data = fs::path(root) / "data";
  fs::create_directories(data);
  if (mode == "recent") {
    std::ofstream xbel(data / "recently-used.xbel");
    xbel << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
            "<xbel version=\"1.0\" xmlns:bookmark=\"http://www.freedesktop.org/standards/"
            "desktop-bookmarks\" xmlns:mime=\"http://www.freedesktop.org/standards/"
            "shared-mime-info\">\n";
    for (int i = 0; i < entries; ++i) {
      xbel << "<bookmark href=\"file://"
           << (folder / ("file-" + std::to_string(i) + ".txt")).string()
           << "\" added=\"2026-12-01T10:00:00.000000Z\" modified=\"2026-12-01T10:00:00.000000Z\" "
              "visited=\"2026-12-01T10:00:00.000000Z\"><info><metadata "
              "owner=\"http://freedesktop.org\"><mime:mime-type type=\"text/plain\"/>"
              "<bookmark:applications><bookmark:application name=\"gedit\" exec=\"&apos;gedit "
              "%u&apos;\" modified=\"2026-12-01T10:00:00.000000Z\" count=\"1\"/>"
              "</bookmark:applications></metadata></info></bookmark>\n";
    }
    xbel << "</xbel>\n";
  }
  setenv("HOME", root.c_str(), 1);
  setenv("XDG_DATA_HOME", data.c_str(), 1);
  setenv("XDG_CONFIG_HOME", (fs::path(root) / "config").c_str(), 1);
  setenv("DISPLAY", (*server)->Name().c_str(), 1);
  setenv("NO_AT_BRIDGE", "1", 1);
  setenv("GSETTINGS_BACKEND", "memory", 1);
  if (chdir((mode == "open" ? folder : fs::path(root)).c_str()) != 0) return 1;
  if (mode == "open") {
    fs::create_directories(fs::path(root) / "config" / "gtk-3.0");
    std::ofstream(fs::path(root) / "config" / "gtk-3.0" / "settings.ini")
        << "[Settings]\ngtk-recent-files-enabled=false\n";
  }
  if (!ovrix::ui::gtk::Start()) return 1;
  Display* x = XOpenDisplay(nullptr);
  if (x == nullptr) return 1;

  std::printf("mode %s, entries %d, window manager '%s'\n", mode.c_str(), entries,
              ovrix::capture::testing::Xvfb::WindowManagerFromEnv().c_str());
  for (int run = 0; run < runs; ++run) {
    // A probe that measures how long a task queued on the GTK thread waits.
    std::atomic<bool> probing{true};
    std::mutex mu;
    std::vector<std::pair<double, double>> stalls;  // (at, waited) over 100 ms
    double longest = 0;
    const auto begin = Clock::now();
    std::thread probe([&] {
      while (probing.load()) {
        const auto asked = Clock::now();
        (void)Call<bool>([] { return true; }, 60s);
        const double waited = ms(Clock::now() - asked);
        {
          std::lock_guard lock(mu);
          longest = std::max(longest, waited);
          if (waited > 100) stalls.emplace_back(ms(asked - begin), waited);
        }
        std::this_thread::sleep_for(5ms);
      }
    });
    std::stop_source stop;
    auto picked = std::async(std::launch::async, [&stop] {
      return ovrix::ui::PickFile(OVRIX_PICKER, stop.get_token(), "Ann");
    });
    while (!chooserShown(x) && picked.wait_for(5ms) != std::future_status::ready) {
    }
    const double shown_at = ms(Clock::now() - begin);
    // The bar, started and ended again and again while the chooser works.
    auto windows = ovrix::ui::NewWindows(nullptr);
    double bar_longest = 0;
    int late = 0;
    int bars = 0;
    const auto bars_until = Clock::now() + 8s;
    while (Clock::now() < bars_until) {
      std::atomic<bool> failed{false};
      const auto asked = Clock::now();
      windows->ShowIndicator(
          "Ann", [] {}, [&failed] { failed.store(true); });
      bar_longest = std::max(bar_longest, ms(Clock::now() - asked));
      ++bars;
      if (failed.load()) ++late;
      windows->HideIndicator();
      std::this_thread::sleep_for(50ms);
    }
    stop.request_stop();
    (void)picked.wait_for(60s);
    probing.store(false);
    probe.join();
    std::printf(
        "run %d: chooser shown at %.0f ms; bar started %d times, slowest %.1f ms, %d too late; "
        "longest wait on the GTK thread %.1f ms\n",
        run + 1, shown_at, bars, bar_longest, late, longest);
    std::lock_guard lock(mu);
    for (const auto& [at, waited] : stalls)
      std::printf("   stall at %.0f ms: %.0f ms\n", at, waited);
  }
  XCloseDisplay(x);
  fs::remove_all(root);
  return 0;
}
