// What one Next costs on a 1920x1080 screen, under a private Xvfb: for a
// screen that stays the same and for one that changes before every Next.
// Pacing is switched off (interval 0) so that the figures are the capture
// alone; the drawing that changes the screen is not timed. Each benchmark
// reports the mean (Time) and the median_ms counter, in milliseconds.
//
//   ovrix_capture_bench [--benchmark_filter=...]
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <stop_token>
#include <string>
#include <vector>

#include "capture/capture.h"
#include "capture/capturer_x11.h"
#include "capture/testing/painter.h"
#include "capture/testing/xvfb.h"

namespace ovrix::capture {
namespace {

using testing::Painter;
using testing::Xvfb;

struct Setup {
  std::vector<std::string> extra;  // Xvfb arguments
  GrabMethod method;
  bool changing;  // draw before every Next
  bool pointer;   // draw the pointer in
};

void BM_Next(benchmark::State& state, const Setup& setup) {
  auto server = Xvfb::Start({.Width = 1920, .Height = 1080, .Extra = setup.extra});
  if (!server) {
    state.SkipWithError(server.error().Message().c_str());
    return;
  }
  auto painter = Painter::Connect((*server)->Name());
  // The work of one Next, without the pacing or the wait for news.
  auto capturer = openX11(0, setup.method,
                          {.DisplayName = (*server)->Name(),
                           .Interval = std::chrono::seconds(0),
                           .IdleWait = std::chrono::seconds(0)});
  if (!painter || !capturer) {
    state.SkipWithError("cannot open the display");
    return;
  }
  std::atomic<bool> show{setup.pointer};
  dynamic_cast<PointerSwitch&>(**capturer).ShowPointerWhen([&show] { return show.load(); });
  (*painter)->Fill(0, 0, 1920, 1080, 0x336699);
  (*painter)->MovePointer(960, 540);
  if (!(*capturer)->Next(std::stop_token{})) {
    state.SkipWithError("the first Next failed");
    return;
  }

  std::vector<double> samples;
  std::uint32_t colour = 0;
  for (auto _ : state) {
    if (setup.changing) (*painter)->Fill(900, 500, 100, 100, colour++ & 0xffffff);
    const auto start = std::chrono::steady_clock::now();
    auto frame = (*capturer)->Next(std::stop_token{});
    const auto elapsed = std::chrono::steady_clock::now() - start;
    if (!frame || frame->Changed != setup.changing) {
      state.SkipWithError(frame ? "Changed is not what the screen did" : "Next failed");
      return;
    }
    benchmark::DoNotOptimize(frame->BGRA.data());
    const double seconds = std::chrono::duration<double>(elapsed).count();
    state.SetIterationTime(seconds);
    samples.push_back(seconds * 1e3);
  }
  std::sort(samples.begin(), samples.end());
  if (!samples.empty()) state.counters["median_ms"] = samples[samples.size() / 2];
}

const std::vector<std::string> kNoDamage = {"-extension", "DAMAGE"};
const std::vector<std::string> kNoShm = {"-extension", "MIT-SHM"};

BENCHMARK_CAPTURE(BM_Next, shm_damage_unchanged, Setup{{}, GrabMethod::kShm, false, false})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Next, shm_damage_changed, Setup{{}, GrabMethod::kShm, true, false})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Next, shm_damage_unchanged_pointer, Setup{{}, GrabMethod::kShm, false, true})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Next, shm_damage_changed_pointer, Setup{{}, GrabMethod::kShm, true, true})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Next, shm_compare_unchanged, Setup{kNoDamage, GrabMethod::kShm, false, false})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Next, shm_compare_changed, Setup{kNoDamage, GrabMethod::kShm, true, false})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Next, getimage_damage_changed,
                  Setup{kNoShm, GrabMethod::kGetImage, true, false})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace ovrix::capture

BENCHMARK_MAIN();
