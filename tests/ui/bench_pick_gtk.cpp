// How long the file chooser holds the one GTK thread when it opens, and
// whether the indicator bar, asked for at the same moment, still comes up
// within its 3 s. A program, not a test: it prints what it saw.
//
//   build/<preset>/tests/ui/ovrix_pick_bench [files] [runs]
//
// The chooser opens on a folder of `files` empty files (20000 by default),
// in a home of its own with no recent files, under its own Xvfb (with the
// window manager named by $OVRIX_TEST_WM, if any).
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <thread>

#include "capture/testing/xvfb.h"
#include "core/signal.h"
#include "ui/gtk_thread_gtk.h"
#include "ui/pick_gtk.h"
#include "ui/windows_gtk.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;
using ovrix::ui::gtk::Call;

double ms(Clock::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

}  // namespace

int main(int argc, char** argv) {
  const int files = argc > 1 ? std::atoi(argv[1]) : 20000;
  const int runs = argc > 2 ? std::atoi(argv[2]) : 5;
  auto server = ovrix::capture::testing::Xvfb::Start(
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
  fs::create_directories(folder);
  for (int i = 0; i < files; ++i)
    std::ofstream(folder / ("file-" + std::to_string(i) + ".txt"));
  setenv("HOME", root.c_str(), 1);
  setenv("XDG_DATA_HOME", (fs::path(root) / "data").c_str(), 1);
  setenv("DISPLAY", (*server)->Name().c_str(), 1);
  setenv("NO_AT_BRIDGE", "1", 1);
  setenv("GSETTINGS_BACKEND", "memory", 1);
  if (chdir(folder.c_str()) != 0) return 1;
  if (!ovrix::ui::gtk::Start()) return 1;

  std::printf("files in the folder: %d, window manager: %s\n", files,
              ovrix::capture::testing::Xvfb::WindowManagerFromEnv().c_str());
  for (int run = 0; run < runs; ++run) {
    // A probe that measures how long a task queued on the GTK thread waits.
    std::atomic<bool> probing{true};
    std::atomic<long long> longest_us{0};
    std::thread probe([&] {
      while (probing.load()) {
        const auto asked = Clock::now();
        (void)Call<bool>([] { return true; }, 30s);
        const auto waited =
            std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - asked).count();
        long long prev = longest_us.load();
        while (waited > prev && !longest_us.compare_exchange_weak(prev, waited)) {
        }
        std::this_thread::sleep_for(5ms);
      }
    });
    std::stop_source stop;
    auto picked = std::async(std::launch::async,
                             [&stop] { return ovrix::ui::PickFile(stop.get_token(), "Ann"); });
    auto windows = ovrix::ui::NewWindows(nullptr);
    std::atomic<bool> failed{false};
    const auto asked = Clock::now();
    windows->ShowIndicator(
        "Ann", [] {}, [&failed] { failed.store(true); });
    const auto bar = Clock::now() - asked;
    std::this_thread::sleep_for(3s);  // the chooser reads the folder meanwhile
    stop.request_stop();
    (void)picked.wait_for(30s);
    windows->HideIndicator();
    probing.store(false);
    probe.join();
    std::printf("run %d: bar up after %.1f ms (%s); longest wait on the GTK thread %.1f ms\n",
                run + 1, ms(bar), failed.load() ? "too late: the session would end" : "in time",
                static_cast<double>(longest_us.load()) / 1000.0);
  }
  fs::remove_all(root);
  return 0;
}
