// openh264 through the Encoder, on a 1920x1080 desktop-like picture that
// stays or changes before every Encode: ms per picture, colour conversion and the hand
// over to the worker included.
#include <benchmark/benchmark.h>

#include <memory>

#include "desktop_picture.h"
#include "encode/encoder.h"

namespace ovrix::encode {
namespace {

template <typename Change>
void encodeChanging(benchmark::State& state, Change change) {
  desktopPicture desktop(1920, 1080);
  core::Result<std::unique_ptr<Encoder>> encoder = New(1920, 1080);
  if (!encoder) {
    state.SkipWithError(encoder.error().Message().c_str());
    return;
  }
  std::size_t bytes = 0;
  for (auto _ : state) {
    state.PauseTiming();
    change(desktop);
    state.ResumeTiming();
    core::Result<core::Bytes> out = (*encoder)->Encode(desktop.frame());
    if (!out) {
      state.SkipWithError(out.error().Message().c_str());
      break;
    }
    bytes += out->size();
  }
  state.counters["bytes_per_picture"] =
      benchmark::Counter(static_cast<double>(bytes), benchmark::Counter::kAvgIterations);
  (void)(*encoder)->Close();
}

// A few marks typed into a text window: a small change.
void BM_OpenH264Typing(benchmark::State& state) {
  encodeChanging(state, [](desktopPicture& d) {
    for (int i = 0; i < 3; ++i)
      d.type();
  });
}

// A large text window scrolled by one line: most of the picture changes.
void BM_OpenH264Scrolling(benchmark::State& state) {
  encodeChanging(state, [](desktopPicture& d) { d.scroll(); });
}

// Nothing changes: what the once-a-second refresh of a still screen costs.
void BM_OpenH264Still(benchmark::State& state) {
  encodeChanging(state, [](desktopPicture&) {});
}

BENCHMARK(BM_OpenH264Still)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);
BENCHMARK(BM_OpenH264Typing)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);
BENCHMARK(BM_OpenH264Scrolling)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);

}  // namespace
}  // namespace ovrix::encode
