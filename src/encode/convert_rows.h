// Inside the colour conversion: the row converters that do the arithmetic of
// convert.h for one pair of source rows, one per instruction set, and the
// driver that runs one of them over a whole picture.
//
// A row converter handles a run of 2x2 blocks in steps of blocks_per_step
// blocks; the driver converts whatever remains of a row pair with the scalar
// converter. Every converter writes exactly the bytes of the formulas.
#ifndef OVRIX_ENCODE_CONVERT_ROWS_H_
#define OVRIX_ENCODE_CONVERT_ROWS_H_

#include <cstddef>
#include <cstdint>
#include <span>

namespace ovrix::encode {

// Two source rows and their luma rows. A converter reads 8 bytes of each
// source row and writes 2 bytes of each luma row per block.
struct RowPair {
  const std::uint8_t* src0;
  const std::uint8_t* src1;
  std::uint8_t* y0;
  std::uint8_t* y1;
};

struct RowConverter {
  const char* name;  // the instruction set, for test output
  std::size_t blocks_per_step;
  bool (*supported)();  // whether this processor can run it
  // Converts steps * blocks_per_step blocks; writes the (Cb, Cr) pair of each
  // block to uv (2 bytes a block).
  void (*nv12)(const RowPair& rows, std::uint8_t* uv, std::size_t steps);
  // As nv12, but writes Cb to u and Cr to v (1 byte a block each).
  void (*i420)(const RowPair& rows, std::uint8_t* u, std::uint8_t* v, std::size_t steps);
};

// The converter that works everywhere, one block a step.
[[nodiscard]] const RowConverter& scalarRowConverter() noexcept;

// The converters built for this processor family, fastest first, whether the
// processor runs them or not; the scalar one is last.
[[nodiscard]] std::span<const RowConverter> rowConverters() noexcept;

// The fastest converter that this processor runs.
[[nodiscard]] const RowConverter& bestRowConverter() noexcept;

enum class ChromaLayout {
  kInterleaved,  // NV12
  kPlanar,       // I420
};

// BGRAToNV12 (kInterleaved) or BGRAToI420 (kPlanar) with the given converter,
// including their size checks; tests run it with each converter.
void convertPicture(const RowConverter& converter, ChromaLayout layout, std::span<std::uint8_t> dst,
                    std::span<const std::uint8_t> src, int width, int height, int stride);

}  // namespace ovrix::encode

#endif  // OVRIX_ENCODE_CONVERT_ROWS_H_
