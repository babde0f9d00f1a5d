// Colour conversion of captured BGRA pictures into the YUV 4:2:0 layouts that
// H.264 encoders take: NV12 (luma plane, then one plane of interleaved Cb Cr
// pairs) and I420 (luma plane, then a Cb plane, then a Cr plane).
//
// Both use ITU-R BT.601 limited range in exact integer arithmetic, over 2x2
// blocks of pixels; for pixel (R, G, B) and block sums (ΣR, ΣG, ΣB):
//   Y  = ((66 R + 129 G + 25 B + 128) >> 8) + 16
//   Cb = ((-38 ΣR - 74 ΣG + 112 ΣB + 512) >> 10) + 128
//   Cr = ((112 ΣR - 94 ΣG - 18 ΣB + 512) >> 10) + 128
// with >> an arithmetic shift. Width and height are rounded down to even
// values (even(n) clears the lowest bit): an odd last column or row of the
// source is ignored, and the output has even(width) x even(height) luma bytes.
//
// The conversions use the processor's vector instructions when it has them;
// the result is the same byte for byte. They allocate nothing and may run on
// any thread, concurrently on different buffers.
#ifndef OVRIX_ENCODE_CONVERT_H_
#define OVRIX_ENCODE_CONVERT_H_

#include <cstddef>
#include <cstdint>
#include <span>

namespace ovrix::encode {

// Bytes of the NV12 picture: even(width) * even(height) * 3 / 2; 0 when either
// is below 2.
[[nodiscard]] std::size_t NV12Size(int width, int height) noexcept;

// Bytes of the I420 picture; the same as NV12Size.
[[nodiscard]] std::size_t I420Size(int width, int height) noexcept;

// Bytes of a BGRA picture that the conversions read:
// (even(height) - 1) * stride + 4 * even(width); 0 when even(width) or
// even(height) is 0 or the stride is negative.
[[nodiscard]] std::size_t BGRAInputSize(int width, int height, int stride) noexcept;

// Writes the NV12 form of the BGRA picture src (8-bit blue, green, red, alpha;
// rows stride bytes apart; alpha ignored) into the first NV12Size bytes of dst:
// even(width) x even(height) luma bytes without padding, then even(height) / 2
// rows of even(width) / 2 (Cb, Cr) pairs.
//
// The caller checks the sizes first: dst must hold NV12Size(width, height)
// bytes, src BGRAInputSize(width, height, stride) bytes, and stride must be at
// least 4 * even(width). If any of that fails nothing is read or written.
void BGRAToNV12(std::span<std::uint8_t> dst, std::span<const std::uint8_t> src, int width,
                int height, int stride);

// As BGRAToNV12, but in I420: even(width) x even(height) luma bytes, then
// even(height) / 2 rows of even(width) / 2 Cb bytes, then as many Cr bytes, all
// without padding, in the first I420Size bytes of dst.
void BGRAToI420(std::span<std::uint8_t> dst, std::span<const std::uint8_t> src, int width,
                int height, int stride);

}  // namespace ovrix::encode

#endif  // OVRIX_ENCODE_CONVERT_H_
