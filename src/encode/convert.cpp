/*
 * Converts BGRA pictures to NV12 or I420 by walking them two rows at a time. convertPicture checks
 * the buffers, gives each row pair to the chosen converter for as many whole steps as fit, and
 * leaves the remaining blocks to the scalar one. The public functions differ only in the layout
 * they pass.
 */
#include "encode/convert.h"

#include <cstddef>
#include <cstdint>

#include "encode/convert_rows.h"

namespace ovrix::encode {
namespace {

std::size_t even(int n) noexcept {
  // Clears the lowest bit, so 5 gives 4 and 1 gives 0; negative sizes become 0 before the cast
  // could turn them into huge ones.
  return n > 0 ? static_cast<std::size_t>(n) & ~std::size_t{1} : 0;
}

// Runs the scalar converter over blocks [from, blocks) of a row pair.
void finishRowPair(const RowPair& rows, ChromaLayout layout, std::uint8_t* uv_or_u, std::uint8_t* v,
                   std::size_t from, std::size_t blocks) {
  if (from == blocks) return;
  // A block is two pixels wide: 8 bytes of BGRA and 2 of luma in each row.
  const RowPair rest = {rows.src0 + 8 * from, rows.src1 + 8 * from, rows.y0 + 2 * from,
                        rows.y1 + 2 * from};
  const RowConverter& scalar = scalarRowConverter();
  if (layout == ChromaLayout::kInterleaved) {
    scalar.nv12(rest, uv_or_u + 2 * from, blocks - from);
  } else {
    scalar.i420(rest, uv_or_u + from, v + from, blocks - from);
  }
}

}  // namespace

std::size_t NV12Size(int width, int height) noexcept {
  return even(width) * even(height) * 3 / 2;
}

std::size_t I420Size(int width, int height) noexcept {
  return NV12Size(width, height);
}

std::size_t BGRAInputSize(int width, int height, int stride) noexcept {
  const std::size_t w = even(width);
  const std::size_t h = even(height);
  if (w == 0 || h == 0 || stride < 0) return 0;
  // The last row counts without its padding: width 4, height 2 and stride 20 need 20 + 16 = 36
  // bytes.
  return (h - 1) * static_cast<std::size_t>(stride) + 4 * w;
}

void convertPicture(const RowConverter& converter, ChromaLayout layout, std::span<std::uint8_t> dst,
                    std::span<const std::uint8_t> src, int width, int height, int stride) {
  const std::size_t w = even(width);
  const std::size_t h = even(height);
  if (w == 0 || h == 0 || stride < 0) return;
  const auto row_bytes = static_cast<std::size_t>(stride);
  if (row_bytes < 4 * w || src.size() < BGRAInputSize(width, height, stride) ||
      dst.size() < NV12Size(width, height)) {
    return;
  }

  const std::size_t blocks = w / 2;
  // With w = 38 and 8 blocks a step, 19 blocks make 2 steps; the fast converter does 16 blocks and
  // the scalar one the last 3.
  const std::size_t steps = blocks / converter.blocks_per_step;
  const std::size_t fast_blocks = steps * converter.blocks_per_step;
  std::uint8_t* const luma = dst.data();
  std::uint8_t* const chroma = luma + w * h;
  const std::size_t chroma_plane = w * h / 4;  // of each of Cb and Cr, in I420
  for (std::size_t r = 0; r < h; r += 2) {
    const RowPair rows = {src.data() + r * row_bytes, src.data() + (r + 1) * row_bytes,
                          luma + r * w, luma + (r + 1) * w};
    if (layout == ChromaLayout::kInterleaved) {
      // Two source rows share one chroma row, which in NV12 is as long as a luma row: w / 2 pairs
      // of 2 bytes.
      std::uint8_t* const uv = chroma + (r / 2) * w;
      if (steps > 0) converter.nv12(rows, uv, steps);
      finishRowPair(rows, layout, uv, nullptr, fast_blocks, blocks);
    } else {
      std::uint8_t* const u = chroma + (r / 2) * blocks;
      // Cb and Cr rows lie one plane apart. For a 4x4 picture luma takes bytes 0 to 15, Cb starts
      // at 16 and Cr at 20.
      std::uint8_t* const v = u + chroma_plane;
      if (steps > 0) converter.i420(rows, u, v, steps);
      finishRowPair(rows, layout, u, v, fast_blocks, blocks);
    }
  }
}

const RowConverter& bestRowConverter() noexcept {
  // Chosen once: the processor does not change while the program runs.
  static const RowConverter& best = []() -> const RowConverter& {
    // The list runs from fastest to slowest, so the first supported entry is the best; reordering
    // it would change the choice.
    for (const RowConverter& c : rowConverters()) {
      if (c.supported()) return c;
    }
    return scalarRowConverter();
  }();
  return best;
}

void BGRAToNV12(std::span<std::uint8_t> dst, std::span<const std::uint8_t> src, int width,
                int height, int stride) {
  convertPicture(bestRowConverter(), ChromaLayout::kInterleaved, dst, src, width, height, stride);
}

void BGRAToI420(std::span<std::uint8_t> dst, std::span<const std::uint8_t> src, int width,
                int height, int stride) {
  convertPicture(bestRowConverter(), ChromaLayout::kPlanar, dst, src, width, height, stride);
}

}  // namespace ovrix::encode
