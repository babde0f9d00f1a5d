// The scalar row converter: the formulas of convert.h, one block at a time.
// It converts what the vector converters leave of a row and runs on processors
// without them.
#include <cstddef>
#include <cstdint>

#include "encode/convert_rows.h"

namespace ovrix::encode {
namespace {

// px points at one BGRA pixel.
std::uint8_t luma(const std::uint8_t* px) {
  const int b = px[0];
  const int g = px[1];
  const int r = px[2];
  return static_cast<std::uint8_t>(((66 * r + 129 * g + 25 * b + 128) >> 8) + 16);
}

struct Chroma {
  std::uint8_t cb;
  std::uint8_t cr;
};

// The block whose top-left pixel is at top and bottom-left pixel at bottom.
Chroma chroma(const std::uint8_t* top, const std::uint8_t* bottom) {
  const int b = top[0] + top[4] + bottom[0] + bottom[4];
  const int g = top[1] + top[5] + bottom[1] + bottom[5];
  const int r = top[2] + top[6] + bottom[2] + bottom[6];
  return {static_cast<std::uint8_t>(((-38 * r - 74 * g + 112 * b + 512) >> 10) + 128),
          static_cast<std::uint8_t>(((112 * r - 94 * g - 18 * b + 512) >> 10) + 128)};
}

void lumaBlock(const RowPair& rows, std::size_t block) {
  const std::size_t x = 2 * block;
  rows.y0[x] = luma(rows.src0 + 4 * x);
  rows.y0[x + 1] = luma(rows.src0 + 4 * x + 4);
  rows.y1[x] = luma(rows.src1 + 4 * x);
  rows.y1[x + 1] = luma(rows.src1 + 4 * x + 4);
}

void nv12Scalar(const RowPair& rows, std::uint8_t* uv, std::size_t steps) {
  for (std::size_t i = 0; i < steps; ++i) {
    lumaBlock(rows, i);
    const Chroma c = chroma(rows.src0 + 8 * i, rows.src1 + 8 * i);
    uv[2 * i] = c.cb;
    uv[2 * i + 1] = c.cr;
  }
}

void i420Scalar(const RowPair& rows, std::uint8_t* u, std::uint8_t* v, std::size_t steps) {
  for (std::size_t i = 0; i < steps; ++i) {
    lumaBlock(rows, i);
    const Chroma c = chroma(rows.src0 + 8 * i, rows.src1 + 8 * i);
    u[i] = c.cb;
    v[i] = c.cr;
  }
}

bool always() {
  return true;
}

constexpr RowConverter kScalar = {"scalar", 1, always, nv12Scalar, i420Scalar};

}  // namespace

const RowConverter& scalarRowConverter() noexcept {
  return kScalar;
}

}  // namespace ovrix::encode
