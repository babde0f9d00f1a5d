// Speed of the colour conversion at 1920 x 1080 beside libyuv's conversions of
// the same picture (libyuv's "ARGB" is our BGRA byte order) and beside a copy
// of the same number of bytes. Figures only; nothing here is checked.
#include <benchmark/benchmark.h>
#include <libyuv/convert_from_argb.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "encode/convert.h"
#include "encode/convert_rows.h"

namespace {

constexpr int kW = 1920;
constexpr int kH = 1080;
// Rows have no padding, so kStride * kH is exactly the picture's size, 8294400 bytes.
constexpr int kStride = 4 * kW;

// A desktop-like picture: flat areas with some noise.
std::vector<std::uint8_t> picture() {
  // The generator's fixed seed gives each benchmark the same picture, so their figures can be
  // compared.
  std::vector<std::uint8_t> bgra(static_cast<std::size_t>(kStride) * kH);
  std::mt19937 rng(1);
  std::uniform_int_distribution<int> noise(0, 255);
  for (std::size_t i = 0; i < bgra.size(); ++i) {
    const std::size_t row = i / kStride;
    // In each run of 97 rows the first 60 are flat, with the four bytes of a pixel at 224, 232,
    // 240 and 248, and the other 37 are noise.
    bgra[i] =
        static_cast<std::uint8_t>(row % 97 < 60 ? 0xe0 + static_cast<int>(i % 4) * 8 : noise(rng));
  }
  return bgra;
}

// Counts source bytes, not output bytes, so conversions and the plain copy share one scale. Call
// it after the timing loop, when the iteration count is final.
void setBytes(benchmark::State& state) {
  state.SetBytesProcessed(state.iterations() * kStride * kH);
}

void BM_BGRAToNV12(benchmark::State& state) {
  const std::vector<std::uint8_t> src = picture();
  // Both buffers are made before the loop, so allocation and filling stay out of the timing.
  std::vector<std::uint8_t> dst(ovrix::encode::NV12Size(kW, kH));
  for (auto _ : state) {
    ovrix::encode::BGRAToNV12(dst, src, kW, kH, kStride);
    // Nothing reads the output, so these two calls make the compiler treat it as used and keep the
    // writes of every iteration.
    benchmark::DoNotOptimize(dst.data());
    benchmark::ClobberMemory();
  }
  setBytes(state);
}

void BM_BGRAToI420(benchmark::State& state) {
  const std::vector<std::uint8_t> src = picture();
  std::vector<std::uint8_t> dst(ovrix::encode::I420Size(kW, kH));
  for (auto _ : state) {
    ovrix::encode::BGRAToI420(dst, src, kW, kH, kStride);
    benchmark::DoNotOptimize(dst.data());
    benchmark::ClobberMemory();
  }
  setBytes(state);
}

void BM_LibyuvARGBToNV12(benchmark::State& state) {
  const std::vector<std::uint8_t> src = picture();
  std::vector<std::uint8_t> dst(ovrix::encode::NV12Size(kW, kH));
  std::uint8_t* const y = dst.data();
  // The interleaved chroma follows the 2073600 luma bytes. Its rows are kW bytes long too: 960
  // pairs of two bytes.
  std::uint8_t* const uv = y + kW * kH;
  for (auto _ : state) {
    libyuv::ARGBToNV12(src.data(), kStride, y, kW, uv, kW, kW, kH);
    benchmark::DoNotOptimize(dst.data());
    benchmark::ClobberMemory();
  }
  setBytes(state);
}

void BM_LibyuvARGBToI420(benchmark::State& state) {
  const std::vector<std::uint8_t> src = picture();
  std::vector<std::uint8_t> dst(ovrix::encode::I420Size(kW, kH));
  std::uint8_t* const y = dst.data();
  std::uint8_t* const u = y + kW * kH;
  // Each chroma plane is 960 x 540, or 518400 bytes, so v starts at offset 2592000.
  std::uint8_t* const v = u + kW * kH / 4;
  for (auto _ : state) {
    libyuv::ARGBToI420(src.data(), kStride, y, kW, u, kW / 2, v, kW / 2, kW, kH);
    benchmark::DoNotOptimize(dst.data());
    benchmark::ClobberMemory();
  }
  setBytes(state);
}

// BGRAToNV12 with each row converter built for this processor family.
void BM_NV12ByConverter(benchmark::State& state) {
  // The benchmark's argument is an index into rowConverters(), supplied by the DenseRange at
  // registration.
  const ovrix::encode::RowConverter& converter =
      ovrix::encode::rowConverters()[static_cast<std::size_t>(state.range(0))];
  state.SetLabel(converter.name);
  // SkipWithError only marks the run as failed and does not leave the function, so the return is
  // what keeps unsupported instructions from being executed.
  if (!converter.supported()) {
    state.SkipWithError("this processor cannot run it");
    return;
  }
  const std::vector<std::uint8_t> src = picture();
  std::vector<std::uint8_t> dst(ovrix::encode::NV12Size(kW, kH));
  for (auto _ : state) {
    ovrix::encode::convertPicture(converter, ovrix::encode::ChromaLayout::kInterleaved, dst, src,
                                  kW, kH, kStride);
    benchmark::DoNotOptimize(dst.data());
    benchmark::ClobberMemory();
  }
  setBytes(state);
}

// Copies the picture: reading its bytes once, as every conversion must.
void BM_Memcpy(benchmark::State& state) {
  const std::vector<std::uint8_t> src = picture();
  std::vector<std::uint8_t> dst(src.size());
  for (auto _ : state) {
    std::memcpy(dst.data(), src.data(), src.size());
    benchmark::DoNotOptimize(dst.data());
    benchmark::ClobberMemory();
  }
  setBytes(state);
}

BENCHMARK(BM_BGRAToNV12)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_LibyuvARGBToNV12)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BGRAToI420)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_LibyuvARGBToI420)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Memcpy)->Unit(benchmark::kMicrosecond);
// DenseRange includes both of its ends, hence the size less one. The list is read while static
// objects are initialised, before main runs.
BENCHMARK(BM_NV12ByConverter)
    ->DenseRange(0, static_cast<std::int64_t>(ovrix::encode::rowConverters().size()) - 1)
    ->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
