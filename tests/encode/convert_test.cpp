/*
 * Checks the BGRA to NV12 and I420 conversions byte for byte against a slow reference written from
 * the integer formulas. randomPicture makes the input, and convertWith runs one row converter on
 * it and leaves a canary tail that shows writes past the output. The converters are called
 * directly, so each one this processor supports is tested, while a separate test goes through the
 * public functions. Fixed colours with literal results check the reference itself, and the
 * remaining tests cover odd sizes, the size functions and arguments that must leave the output
 * untouched.
 */
#include "encode/convert.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "core/encoding.h"
#include "encode/convert_rows.h"

namespace ovrix::encode {
namespace {

// The stride is in bytes and may exceed 4 * w. The width and height may be odd, and bgra may be
// shorter than h * stride when the picture is tight.
struct Picture {
  core::Bytes bgra;
  int w = 0;
  int h = 0;
  int stride = 0;
};

// The formulas of the conversion, written out plainly, one pixel and one block
// at a time. Planar chooses I420 over NV12.
core::Bytes reference(const Picture& p, bool planar) {
  // Chroma covers 2 x 2 blocks, so an odd last column or row is dropped: 5 x 3 is converted as 4 x
  // 2. A side of 1 becomes 0, which leaves the output empty and the loops below idle.
  const int w = p.w / 2 * 2;
  const int h = p.h / 2 * 2;
  core::Bytes out(static_cast<std::size_t>(w * h * 3 / 2));
  const auto at = [&](int x, int y, int channel) -> int {
    return p.bgra[static_cast<std::size_t>(y * p.stride + 4 * x + channel)];
  };
  const auto put = [&](int offset, int value) {
    out[static_cast<std::size_t>(offset)] = static_cast<std::uint8_t>(value);
  };
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      const int b = at(x, y, 0);
      const int g = at(x, y, 1);
      const int r = at(x, y, 2);
      // The weights add up to 220 and 128 rounds to nearest. White gives (220 * 255 + 128) >> 8 =
      // 219, plus 16 is 235, the top of the luma range.
      put(y * w + x, ((66 * r + 129 * g + 25 * b + 128) >> 8) + 16);
    }
  }
  for (int by = 0; by < h / 2; ++by) {
    for (int bx = 0; bx < w / 2; ++bx) {
      int sb = 0;
      int sg = 0;
      int sr = 0;
      for (int dy = 0; dy < 2; ++dy) {
        for (int dx = 0; dx < 2; ++dx) {
          sb += at(2 * bx + dx, 2 * by + dy, 0);
          sg += at(2 * bx + dx, 2 * by + dy, 1);
          sr += at(2 * bx + dx, 2 * by + dy, 2);
        }
      }
      // The sums hold four pixels, so the shift is 10 instead of 8 and the average is rounded only
      // once. The shift rounds down for negative values too: a red block has sr = 1020, so (-38760
      // + 512) >> 10 is -38 and cb is 90.
      const int cb = ((-38 * sr - 74 * sg + 112 * sb + 512) >> 10) + 128;
      const int cr = ((112 * sr - 94 * sg - 18 * sb + 512) >> 10) + 128;
      if (planar) {
        // The planar layout stores all of Cb after the luma, then all of Cr, each a quarter of the
        // luma size.
        put(w * h + by * (w / 2) + bx, cb);
        put(w * h + (w / 2) * (h / 2) + by * (w / 2) + bx, cr);
      } else {
        // A chroma row of NV12 is as long as a luma row, with Cb first in each pair.
        put(w * h + by * w + 2 * bx, cb);
        put(w * h + by * w + 2 * bx + 1, cr);
      }
    }
  }
  return out;
}

enum class Fill {
  kRandom,    // every byte uniform
  kExtremes,  // every byte 0 or 255, so that sums reach their limits
};

// A picture of w x h pixels with random content, padding included. A tight
// picture ends right after the last byte the conversion may read.
Picture randomPicture(std::mt19937& rng, int w, int h, int stride, Fill fill, bool tight) {
  Picture p{{}, w, h, stride};
  // A tight buffer leaves out the padding of the last row and any odd row or column, so a read
  // beyond the permitted input also leaves the vector, where a memory checker can notice it.
  const std::size_t size = tight ? BGRAInputSize(w, h, stride)
                                 : static_cast<std::size_t>(h) * static_cast<std::size_t>(stride);
  p.bgra.resize(size);
  std::uniform_int_distribution<int> byte(0, 255);
  for (std::uint8_t& b : p.bgra) {
    const int v = byte(rng);
    // The lowest bit of the random value picks 0 or 255.
    b = static_cast<std::uint8_t>(fill == Fill::kRandom ? v : (v & 1) * 255);
  }
  return p;
}

constexpr std::uint8_t kCanary = 0xa5;
constexpr std::size_t kSlack = 64;  // canary bytes after the output

// Converts p with the converter into a buffer with a canary tail; returns the
// whole buffer.
core::Bytes convertWith(const RowConverter& converter, ChromaLayout layout, const Picture& p,
                        std::size_t out_size) {
  core::Bytes dst(out_size + kSlack, kCanary);
  // The converter is told only out_size bytes, while the slack belongs to the same allocation. An
  // overrun of up to 64 bytes therefore lands in memory the test owns and can inspect.
  convertPicture(converter, layout, std::span<std::uint8_t>(dst).first(out_size), p.bgra, p.w, p.h,
                 p.stride);
  return dst;
}

std::vector<const RowConverter*> supportedConverters() {
  std::vector<const RowConverter*> out;
  for (const RowConverter& c : rowConverters()) {
    if (c.supported()) out.push_back(&c);
  }
  return out;
}

TEST(ConvertTest, EveryConverterMatchesTheFormulas) {
  // Many widths sit on or beside multiples of 16, 32 and 64, to exercise both whole vector steps
  // and leftovers. 1 x 4 and 4 x 1 must produce no output.
  const std::pair<int, int> sizes[] = {
      {2, 2},   {4, 2},   {6, 4},   {14, 2},  {16, 2},  {18, 4},   {30, 6},   {32, 2},
      {34, 4},  {48, 2},  {62, 2},  {64, 4},  {66, 6},  {96, 2},   {98, 4},   {130, 10},
      {258, 6}, {5, 3},   {1, 4},   {4, 1},   {7, 7},   {17, 3},   {33, 5},   {63, 9},
      {65, 3},  {95, 11}, {127, 3}, {129, 5}, {161, 2}, {1921, 3}, {1920, 4},
  };
  std::mt19937 rng(20240601);
  const std::vector<const RowConverter*> converters = supportedConverters();
  // With an empty list the loop below would pass without testing anything.
  ASSERT_FALSE(converters.empty());
  for (const RowConverter* converter : converters) {
    SCOPED_TRACE(converter->name);
    for (const auto& [w, h] : sizes) {
      // A padding of 13 makes the stride no multiple of four, so rows start at unaligned
      // addresses.
      for (const int padding : {0, 4, 13, 64}) {
        for (const Fill fill : {Fill::kRandom, Fill::kExtremes}) {
          for (const bool tight : {false, true}) {
            const Picture p = randomPicture(rng, w, h, 4 * w + padding, fill, tight);
            SCOPED_TRACE(testing::Message() << w << "x" << h << " stride " << p.stride
                                            << (fill == Fill::kRandom ? " random" : " extremes")
                                            << (tight ? " tight" : ""));
            // Serves both layouts, since NV12 and I420 take the same number of bytes.
            const std::size_t size = NV12Size(w, h);
            for (const bool planar : {false, true}) {
              const core::Bytes got = convertWith(
                  *converter, planar ? ChromaLayout::kPlanar : ChromaLayout::kInterleaved, p, size);
              const core::Bytes want = reference(p, planar);
              ASSERT_EQ(core::Bytes(got.begin(), got.begin() + static_cast<std::ptrdiff_t>(size)),
                        want)
                  << (planar ? "I420" : "NV12");
              ASSERT_TRUE(std::all_of(got.begin() + static_cast<std::ptrdiff_t>(size), got.end(),
                                      [](std::uint8_t b) { return b == kCanary; }))
                  << "wrote past the picture";
            }
          }
        }
      }
    }
  }
}

TEST(ConvertTest, PublicFunctionsMatchTheFormulas) {
  std::mt19937 rng(7);
  // 333 x 7 has both sides odd, and is converted as 332 x 6.
  for (const auto& [w, h] : {std::pair{1920, 6}, std::pair{333, 7}, std::pair{2, 2}}) {
    const Picture p = randomPicture(rng, w, h, 4 * w + 8, Fill::kRandom, false);
    core::Bytes nv12(NV12Size(w, h));
    core::Bytes i420(I420Size(w, h));
    BGRAToNV12(nv12, p.bgra, w, h, p.stride);
    BGRAToI420(i420, p.bgra, w, h, p.stride);
    EXPECT_EQ(nv12, reference(p, false)) << w << "x" << h;
    EXPECT_EQ(i420, reference(p, true)) << w << "x" << h;
  }
}

TEST(ConvertTest, UniformColours) {
  // The expected values are literals, so an error shared by the reference and the converters would
  // still show. Green has luma (129 * 255 + 128) >> 8 = 128, plus 16 is 144.
  const struct {
    std::string name;
    std::uint8_t b, g, r;
    std::uint8_t y, cb, cr;
  } cases[] = {
      {"white", 255, 255, 255, 235, 128, 128}, {"black", 0, 0, 0, 16, 128, 128},
      {"red", 0, 0, 255, 82, 90, 240},         {"green", 0, 255, 0, 144, 54, 34},
      {"blue", 255, 0, 0, 41, 240, 110},
  };
  // 66 x 4: whole vector steps, then one block left to the scalar converter.
  constexpr int kW = 66;
  constexpr int kH = 4;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Picture p{{}, kW, kH, 4 * kW};
    for (int i = 0; i < kW * kH; ++i)
      p.bgra.insert(p.bgra.end(), {c.b, c.g, c.r, 0xff});
    core::Bytes want(kW * kH, c.y);
    // One Cb, Cr pair for each four pixels: 264 luma bytes and 66 pairs make 396 bytes.
    for (int i = 0; i < kW * kH / 4; ++i)
      want.insert(want.end(), {c.cb, c.cr});
    EXPECT_EQ(reference(p, false), want) << "the test's own formulas";
    for (const RowConverter* converter : supportedConverters()) {
      core::Bytes got = convertWith(*converter, ChromaLayout::kInterleaved, p, want.size());
      // Cuts off the canary tail before comparing.
      got.resize(want.size());
      EXPECT_EQ(got, want) << converter->name;
    }
  }
}

TEST(ConvertTest, OddLastColumnAndRowAreIgnored) {
  std::mt19937 rng(5);
  Picture p = randomPicture(rng, 5, 3, 20, Fill::kRandom, false);
  core::Bytes first(NV12Size(5, 3));
  ASSERT_EQ(first.size(), 12u);
  BGRAToNV12(first, p.bgra, p.w, p.h, p.stride);
  for (int y = 0; y < 3; ++y) {
    for (int x = 0; x < 5; ++x) {
      // Pixels inside the converted 4 x 2 area stay as they are. Every other byte is inverted,
      // which is sure to change it, so any use of those pixels can alter the second result.
      if (x < 4 && y < 2) continue;
      for (int channel = 0; channel < 4; ++channel)
        p.bgra[static_cast<std::size_t>(y * p.stride + 4 * x + channel)] ^= 0xff;
    }
  }
  core::Bytes second(NV12Size(5, 3));
  BGRAToNV12(second, p.bgra, p.w, p.h, p.stride);
  EXPECT_EQ(first, second);
}

TEST(ConvertTest, SizeFormulas) {
  // The input size counts only rows that are read, and the last of them without padding: 5 x 3
  // with stride 32 needs 32 + 4 * 4 = 48 bytes. A negative stride gives an input size of 0, but
  // the output size does not depend on the stride.
  const struct {
    int w, h, stride;
    std::size_t nv12, input;
  } cases[] = {
      {1920, 1080, 7680, 3110400, 1079 * 7680 + 7680},
      {5, 3, 20, 12, 20 + 16},
      {5, 3, 32, 12, 32 + 16},
      {2, 2, 8, 6, 16},
      {1, 1, 4, 0, 0},
      {3, 1, 12, 0, 0},
      {1, 3, 4, 0, 0},
      {0, 0, 0, 0, 0},
      {-2, 4, 8, 0, 0},
      {4, -2, 16, 0, 0},
      {4, 2, -16, 12, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.w << "x" << c.h << " stride " << c.stride);
    EXPECT_EQ(NV12Size(c.w, c.h), c.nv12);
    EXPECT_EQ(I420Size(c.w, c.h), c.nv12);
    EXPECT_EQ(BGRAInputSize(c.w, c.h, c.stride), c.input);
  }
}

TEST(ConvertTest, CallerErrorsAndEmptyPicturesWriteNothing) {
  std::mt19937 rng(3);
  // Tight, with a stride of exactly 4 * 64, so all 1024 source bytes are needed and one fewer is
  // already too few.
  const Picture p = randomPicture(rng, 64, 4, 256, Fill::kRandom, true);
  const std::size_t size = NV12Size(64, 4);
  const struct {
    std::string name;
    std::size_t dst_size;
    std::size_t src_size;
    int w, h, stride;
  } cases[] = {
      {"destination one byte short", size - 1, p.bgra.size(), 64, 4, 256},
      {"source one byte short", size, p.bgra.size() - 1, 64, 4, 256},
      {"stride below the row", size, p.bgra.size(), 64, 4, 252},
      {"negative stride", size, p.bgra.size(), 64, 4, -256},
      {"1 x 1", size, p.bgra.size(), 1, 1, 256},
      {"3 x 1", size, p.bgra.size(), 3, 1, 256},
      {"negative width", size, p.bgra.size(), -64, 4, 256},
  };
  for (const RowConverter* converter : supportedConverters()) {
    for (const auto& c : cases) {
      SCOPED_TRACE(testing::Message() << converter->name << ": " << c.name);
      for (const ChromaLayout layout : {ChromaLayout::kInterleaved, ChromaLayout::kPlanar}) {
        core::Bytes dst(size, kCanary);
        // dst keeps its full size even when the span passed is one byte short, so the check below
        // also covers the withheld byte.
        convertPicture(*converter, layout, std::span<std::uint8_t>(dst).first(c.dst_size),
                       std::span<const std::uint8_t>(p.bgra).first(c.src_size), c.w, c.h, c.stride);
        EXPECT_TRUE(
            std::all_of(dst.begin(), dst.end(), [](std::uint8_t b) { return b == kCanary; }));
      }
    }
  }
}

}  // namespace
}  // namespace ovrix::encode
