// Row converters for x86-64 with SSSE3 (16 pixels a step) and AVX2 (32 pixels
// a step). The program is built for plain x86-64, so each is compiled for its
// own instruction set and chosen at run time.
//
// Both compute the formulas of convert.h exactly, in 16- and 32-bit lanes:
//  - luma: pmaddubsw takes the weights (25, 129, 66, 0) as its unsigned
//    operand and the pixel bytes less 128 (their top bit flipped) as its
//    signed one, giving 25 B' + 129 G' and 66 R' in 16-bit lanes without
//    saturating; a horizontal add gives v - 28160 for v = 66 R + 129 G + 25 B,
//    and ((v + 128) >> 8) + 16 is computed in unsigned 16-bit lanes as
//    (v - 28160 + 32384) >> 8, as v + 4224 <= 60324 fits.
//  - chroma: a byte shuffle puts the two pixels of a block row side by side,
//    pmaddubsw with ones adds them, and adding the second row gives the block
//    sums (ΣB, ΣG, ΣR, ΣA), each at most 1020. pmaddwd with the coefficients
//    and a horizontal add give the signed 32-bit numerators, and
//    ((n + 512) >> 10) + 128 is computed as (n + 512 + 128 * 1024) >> 10.
// The AVX2 forms work within 128-bit lanes and fix the order of their results
// with one cross-lane permute before storing.
#include <immintrin.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "encode/convert_rows.h"

namespace ovrix::encode {
namespace {

constexpr int kLumaWeights = 25 | (129 << 8) | (66 << 16);  // B, G, R, A bytes
constexpr std::int16_t kLumaBias = 128 * (25 + 129 + 66) + 128 + (16 << 8);
constexpr int kChromaBias = 512 + (128 << 10);

// ---- SSSE3: 4 pixels a register, 16 pixels (8 blocks) a step. ----

#define OVRIX_SSSE3 gnu::target("ssse3"), gnu::always_inline

// 16 pixels of one row, 4 to a register.
struct Row128 {
  __m128i p0, p1, p2, p3;
};

[[OVRIX_SSSE3]] inline Row128 loadRow128(const std::uint8_t* p) {
  const auto* v = reinterpret_cast<const __m128i*>(p);
  return {_mm_loadu_si128(v), _mm_loadu_si128(v + 1), _mm_loadu_si128(v + 2),
          _mm_loadu_si128(v + 3)};
}

// 25 B' + 129 G' and 66 R' of each of the 4 pixels in px, where X' = X - 128.
[[OVRIX_SSSE3]] inline __m128i lumaTerms128(__m128i px) {
  return _mm_maddubs_epi16(_mm_set1_epi32(kLumaWeights), _mm_xor_si128(px, _mm_set1_epi8(-128)));
}

// Luma of the 16 pixels, in order.
[[OVRIX_SSSE3]] inline __m128i luma128(const Row128& row) {
  const __m128i bias = _mm_set1_epi16(kLumaBias);
  const __m128i lo = _mm_hadd_epi16(lumaTerms128(row.p0), lumaTerms128(row.p1));
  const __m128i hi = _mm_hadd_epi16(lumaTerms128(row.p2), lumaTerms128(row.p3));
  return _mm_packus_epi16(_mm_srli_epi16(_mm_add_epi16(lo, bias), 8),
                          _mm_srli_epi16(_mm_add_epi16(hi, bias), 8));
}

// Sums of each horizontal pair of pixels, per channel: (B0 + B1, G0 + G1,
// R0 + R1, A0 + A1) for the 2 pairs in px.
[[OVRIX_SSSE3]] inline __m128i pairSums128(__m128i px) {
  const __m128i pairs = _mm_setr_epi8(0, 4, 1, 5, 2, 6, 3, 7, 8, 12, 9, 13, 10, 14, 11, 15);
  return _mm_maddubs_epi16(_mm_shuffle_epi8(px, pairs), _mm_set1_epi8(1));
}

// (Cb, Cb, Cr, Cr) of the 2 blocks of top and bottom, as 32-bit values.
[[OVRIX_SSSE3]] inline __m128i chroma128(__m128i top, __m128i bottom) {
  const __m128i cb = _mm_setr_epi16(112, -74, -38, 0, 112, -74, -38, 0);
  const __m128i cr = _mm_setr_epi16(-18, -94, 112, 0, -18, -94, 112, 0);
  const __m128i sums = _mm_add_epi16(pairSums128(top), pairSums128(bottom));
  const __m128i n = _mm_hadd_epi32(_mm_madd_epi16(sums, cb), _mm_madd_epi16(sums, cr));
  return _mm_srai_epi32(_mm_add_epi32(n, _mm_set1_epi32(kChromaBias)), 10);
}

// (Cb, Cr) of the 8 blocks, interleaved and in order.
[[OVRIX_SSSE3]] inline __m128i chromaPairs128(const Row128& top, const Row128& bottom) {
  const __m128i lo = _mm_packs_epi32(chroma128(top.p0, bottom.p0), chroma128(top.p1, bottom.p1));
  const __m128i hi = _mm_packs_epi32(chroma128(top.p2, bottom.p2), chroma128(top.p3, bottom.p3));
  // Bytes Cb0 Cb1 Cr0 Cr1 Cb2 Cb3 Cr2 Cr3 ... become Cb0 Cr0 Cb1 Cr1 ...
  const __m128i interleave = _mm_setr_epi8(0, 2, 1, 3, 4, 6, 5, 7, 8, 10, 9, 11, 12, 14, 13, 15);
  return _mm_shuffle_epi8(_mm_packus_epi16(lo, hi), interleave);
}

// Converts the luma of one step and returns its chroma pairs.
[[OVRIX_SSSE3]] inline __m128i step128(const RowPair& rows, std::size_t px) {
  const Row128 top = loadRow128(rows.src0 + 4 * px);
  const Row128 bottom = loadRow128(rows.src1 + 4 * px);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(rows.y0 + px), luma128(top));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(rows.y1 + px), luma128(bottom));
  return chromaPairs128(top, bottom);
}

[[gnu::target("ssse3")]] void nv12SSSE3(const RowPair& pair, std::uint8_t* uv, std::size_t steps) {
  const RowPair rows = pair;
  for (std::size_t i = 0; i < steps; ++i) {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(uv + 16 * i), step128(rows, 16 * i));
  }
}

[[gnu::target("ssse3")]] void i420SSSE3(const RowPair& pair, std::uint8_t* u, std::uint8_t* v,
                                        std::size_t steps) {
  const RowPair rows = pair;
  const __m128i split = _mm_setr_epi8(0, 2, 4, 6, 8, 10, 12, 14, 1, 3, 5, 7, 9, 11, 13, 15);
  for (std::size_t i = 0; i < steps; ++i) {
    const __m128i planes = _mm_shuffle_epi8(step128(rows, 16 * i), split);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(u + 8 * i), planes);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(v + 8 * i), _mm_srli_si128(planes, 8));
  }
}

bool hasSSSE3() {
  return __builtin_cpu_supports("ssse3");
}

#undef OVRIX_SSSE3

// ---- AVX2: 8 pixels a register, 32 pixels (16 blocks) a step. ----

#define OVRIX_AVX2 gnu::target("avx2"), gnu::always_inline

// 32 pixels of one row, 8 to a register.
struct Row256 {
  __m256i p0, p1, p2, p3;
};

[[OVRIX_AVX2]] inline Row256 loadRow256(const std::uint8_t* p) {
  const auto* v = reinterpret_cast<const __m256i*>(p);
  return {_mm256_loadu_si256(v), _mm256_loadu_si256(v + 1), _mm256_loadu_si256(v + 2),
          _mm256_loadu_si256(v + 3)};
}

// Puts the 32-bit groups of a result computed lane by lane back in order.
[[OVRIX_AVX2]] inline __m256i inOrder256(__m256i v) {
  return _mm256_permutevar8x32_epi32(v, _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7));
}

[[OVRIX_AVX2]] inline __m256i lumaTerms256(__m256i px) {
  return _mm256_maddubs_epi16(_mm256_set1_epi32(kLumaWeights),
                              _mm256_xor_si256(px, _mm256_set1_epi8(-128)));
}

// Luma of the 32 pixels, in order.
[[OVRIX_AVX2]] inline __m256i luma256(const Row256& row) {
  const __m256i bias = _mm256_set1_epi16(kLumaBias);
  // Within each lane: pixels 0-3 and 8-11 (lane 0), 4-7 and 12-15 (lane 1).
  const __m256i lo = _mm256_hadd_epi16(lumaTerms256(row.p0), lumaTerms256(row.p1));
  const __m256i hi = _mm256_hadd_epi16(lumaTerms256(row.p2), lumaTerms256(row.p3));
  return inOrder256(_mm256_packus_epi16(_mm256_srli_epi16(_mm256_add_epi16(lo, bias), 8),
                                        _mm256_srli_epi16(_mm256_add_epi16(hi, bias), 8)));
}

[[OVRIX_AVX2]] inline __m256i pairSums256(__m256i px) {
  const __m256i pairs = _mm256_setr_epi8(0, 4, 1, 5, 2, 6, 3, 7, 8, 12, 9, 13, 10, 14, 11, 15,  //
                                         0, 4, 1, 5, 2, 6, 3, 7, 8, 12, 9, 13, 10, 14, 11, 15);
  return _mm256_maddubs_epi16(_mm256_shuffle_epi8(px, pairs), _mm256_set1_epi8(1));
}

// (Cb, Cb, Cr, Cr) of 2 blocks in each lane, as 32-bit values.
[[OVRIX_AVX2]] inline __m256i chroma256(__m256i top, __m256i bottom) {
  const __m256i cb =
      _mm256_setr_epi16(112, -74, -38, 0, 112, -74, -38, 0, 112, -74, -38, 0, 112, -74, -38, 0);
  const __m256i cr =
      _mm256_setr_epi16(-18, -94, 112, 0, -18, -94, 112, 0, -18, -94, 112, 0, -18, -94, 112, 0);
  const __m256i sums = _mm256_add_epi16(pairSums256(top), pairSums256(bottom));
  const __m256i n = _mm256_hadd_epi32(_mm256_madd_epi16(sums, cb), _mm256_madd_epi16(sums, cr));
  return _mm256_srai_epi32(_mm256_add_epi32(n, _mm256_set1_epi32(kChromaBias)), 10);
}

// (Cb, Cr) of the 16 blocks, interleaved and in order.
[[OVRIX_AVX2]] inline __m256i chromaPairs256(const Row256& top, const Row256& bottom) {
  const __m256i lo = _mm256_packs_epi32(chroma256(top.p0, bottom.p0), chroma256(top.p1, bottom.p1));
  const __m256i hi = _mm256_packs_epi32(chroma256(top.p2, bottom.p2), chroma256(top.p3, bottom.p3));
  // Lane 0 holds blocks 0-1, 4-5, 8-9, 12-13 as Cb Cb Cr Cr each; lane 1 the rest.
  const __m256i interleave =
      _mm256_setr_epi8(0, 2, 1, 3, 4, 6, 5, 7, 8, 10, 9, 11, 12, 14, 13, 15,  //
                       0, 2, 1, 3, 4, 6, 5, 7, 8, 10, 9, 11, 12, 14, 13, 15);
  return inOrder256(_mm256_shuffle_epi8(_mm256_packus_epi16(lo, hi), interleave));
}

// Converts the luma of one step and returns its chroma pairs.
[[OVRIX_AVX2]] inline __m256i step256(const RowPair& rows, std::size_t px) {
  const Row256 top = loadRow256(rows.src0 + 4 * px);
  const Row256 bottom = loadRow256(rows.src1 + 4 * px);
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(rows.y0 + px), luma256(top));
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(rows.y1 + px), luma256(bottom));
  return chromaPairs256(top, bottom);
}

[[gnu::target("avx2")]] void nv12AVX2(const RowPair& pair, std::uint8_t* uv, std::size_t steps) {
  const RowPair rows = pair;
  for (std::size_t i = 0; i < steps; ++i) {
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(uv + 32 * i), step256(rows, 32 * i));
  }
}

[[gnu::target("avx2")]] void i420AVX2(const RowPair& pair, std::uint8_t* u, std::uint8_t* v,
                                      std::size_t steps) {
  const RowPair rows = pair;
  const __m256i split = _mm256_setr_epi8(0, 2, 4, 6, 8, 10, 12, 14, 1, 3, 5, 7, 9, 11, 13, 15,  //
                                         0, 2, 4, 6, 8, 10, 12, 14, 1, 3, 5, 7, 9, 11, 13, 15);
  for (std::size_t i = 0; i < steps; ++i) {
    // Cb 0-7, Cr 0-7 | Cb 8-15, Cr 8-15, then Cb 0-15 | Cr 0-15.
    const __m256i planes =
        _mm256_permute4x64_epi64(_mm256_shuffle_epi8(step256(rows, 32 * i), split), 0b11'01'10'00);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(u + 16 * i), _mm256_castsi256_si128(planes));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(v + 16 * i), _mm256_extracti128_si256(planes, 1));
  }
}

bool hasAVX2() {
  return __builtin_cpu_supports("avx2");
}

#undef OVRIX_AVX2

}  // namespace

std::span<const RowConverter> rowConverters() noexcept {
  static const std::array<RowConverter, 3> converters = {{
      {"avx2", 16, hasAVX2, nv12AVX2, i420AVX2},
      {"ssse3", 8, hasSSSE3, nv12SSSE3, i420SSSE3},
      scalarRowConverter(),
  }};
  return converters;
}

}  // namespace ovrix::encode
