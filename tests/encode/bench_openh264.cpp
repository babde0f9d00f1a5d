// openh264 through the Encoder, on a 1920x1080 desktop-like picture that
// stays or changes before every Encode: ms per picture, colour conversion and the hand
// over to the worker included, the bytes, and the quality a viewer decodes.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <memory>

#include "desktop_picture.h"
#include "encode/convert.h"
#include "encode/encoder.h"
#include "openh264_decoder.h"

namespace ovrix::encode {
namespace {

// Each picture is decoded as a viewer would (outside the timing): the bytes
// and the luma PSNR of the decoded pictures against the screen, their mean
// and the worst, and the largest difference of a pixel in the last one.
template <typename Change>
void encodeChanging(benchmark::State& state, bool changes, Change change) {
  constexpr int kW = 1920;
  constexpr int kH = 1080;
  desktopPicture desktop(kW, kH);
  core::Result<std::unique_ptr<Encoder>> encoder = New(kW, kH);
  if (!encoder) {
    state.SkipWithError(encoder.error().Message().c_str());
    return;
  }
  h264Decoder viewer;
  core::Bytes want(I420Size(kW, kH));
  std::size_t bytes = 0;
  double psnrSum = 0;
  double psnrWorst = 99;
  int largest = 0;
  bool first = true;
  for (auto _ : state) {
    state.PauseTiming();
    change(desktop);
    capture::Frame frame = desktop.frame();
    frame.Changed = changes || first;
    first = false;
    state.ResumeTiming();
    core::Result<core::Bytes> out = (*encoder)->Encode(frame);
    if (!out) {
      state.SkipWithError(out.error().Message().c_str());
      break;
    }
    state.PauseTiming();
    bytes += out->size();
    if (!out->empty() && viewer.decode(*out)) {
      BGRAToI420(want, desktop.bgra(), kW, kH, kW * 4);
      const lumaDistance d = lumaBetween(viewer.picture(), want, kW, kH);
      psnrSum += d.psnr;
      psnrWorst = std::min(psnrWorst, d.psnr);
      largest = d.largest;
    }
    state.ResumeTiming();
  }
  state.counters["bytes_per_picture"] =
      benchmark::Counter(static_cast<double>(bytes), benchmark::Counter::kAvgIterations);
  state.counters["psnr_mean"] = benchmark::Counter(psnrSum, benchmark::Counter::kAvgIterations);
  state.counters["psnr_worst"] = psnrWorst;
  state.counters["largest_last"] = largest;
  (void)(*encoder)->Close();
}

// A few marks typed into a text window: a small change.
void BM_OpenH264Typing(benchmark::State& state) {
  encodeChanging(state, true, [](desktopPicture& d) {
    for (int i = 0; i < 3; ++i)
      d.type();
  });
}

// A large text window scrolled by one line: most of the picture changes.
void BM_OpenH264Scrolling(benchmark::State& state) {
  encodeChanging(state, true, [](desktopPicture& d) { d.scroll(); });
}

// Nothing changes: what the once-a-second refresh of a still screen costs.
void BM_OpenH264Still(benchmark::State& state) {
  encodeChanging(state, false, [](desktopPicture&) {});
}

BENCHMARK(BM_OpenH264Still)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);
BENCHMARK(BM_OpenH264Typing)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);
BENCHMARK(BM_OpenH264Scrolling)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);

}  // namespace
}  // namespace ovrix::encode
