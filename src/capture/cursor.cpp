/*
 * Draws a mouse cursor shape into a picture of 4-byte pixels, in place. drawCursor rejects
 * unusable shapes, puts the hotspot at (x, y), clips the shape to the picture and hands each
 * remaining pixel to the blend for its type. Offsets are checked against both buffers, so short
 * data leaves pixels undrawn.
 */
#include "capture/cursor.h"

#include <algorithm>
#include <cstddef>

namespace ovrix::capture {
namespace {

// Index from a non-negative int computation.
std::size_t at(long long n) {
  return static_cast<std::size_t>(n);
}

// Data holds the AND mask's rows, then the XOR mask's. AND 0 blackens the pixel, then XOR 1
// inverts it: 0/1 gives white, 1/1 the inverted picture, 1/0 no change.
void drawMonochrome(std::uint8_t* px, const CursorShape& shape, int rows, int c, int r) {
  const long long byte = c / 8;
  const std::size_t andAt = at(static_cast<long long>(r) * shape.Pitch + byte);
  const std::size_t xorAt = at(static_cast<long long>(rows + r) * shape.Pitch + byte);
  // The XOR byte lies past the AND byte, so this one check covers both reads.
  if (xorAt >= shape.Data.size()) return;
  const auto bit = static_cast<std::uint8_t>(0x80U >> (c % 8));
  const bool andBit = (shape.Data[andAt] & bit) != 0;
  const bool xorBit = (shape.Data[xorAt] & bit) != 0;
  for (int i = 0; i < 3; ++i) {
    if (!andBit) px[i] = 0;
    if (xorBit) px[i] = static_cast<std::uint8_t>(~px[i]);
  }
}

// The shape's 4-byte pixel at (c, r), or null when it lies beyond Data.
const std::uint8_t* colorPixel(const CursorShape& shape, int c, int r) {
  const std::size_t from = at(static_cast<long long>(r) * shape.Pitch + 4LL * c);
  if (from + 4 > shape.Data.size()) return nullptr;
  return shape.Data.data() + from;
}

void drawColor(std::uint8_t* px, const std::uint8_t* s) {
  const unsigned alpha = s[3];
  for (int i = 0; i < 3; ++i) {
    // Adding 127 rounds to nearest: 101 at alpha 128 over 0 gives 13055 / 255 = 51, not 50.
    px[i] = static_cast<std::uint8_t>((s[i] * alpha + px[i] * (255U - alpha) + 127U) / 255U);
  }
  px[3] = 255;
}

void drawMaskedColor(std::uint8_t* px, const std::uint8_t* s) {
  for (int i = 0; i < 3; ++i) {
    // The fourth byte selects rather than blends: nonzero XORs with the picture, zero replaces it.
    px[i] = s[3] != 0 ? static_cast<std::uint8_t>(px[i] ^ s[i]) : s[i];
  }
}

}  // namespace

int cursorRows(const CursorShape& shape) {
  return shape.Type == kCursorMonochrome ? shape.H / 2 : shape.H;
}

void drawCursor(std::span<std::uint8_t> picture, int width, int height, int stride,
                const CursorShape* shape, int x, int y) {
  if (shape == nullptr || shape->W <= 0 || shape->H < 1 || shape->Pitch < 1) return;
  if (shape->Type != kCursorMonochrome && shape->Type != kCursorColor &&
      shape->Type != kCursorMaskedColor) {
    return;
  }
  const int rows = cursorRows(*shape);
  const int left = x - shape->HotX;
  const int top = y - shape->HotY;
  // Only the shape pixels that land on the picture are visited.
  const int c0 = std::max(0, -left);
  // For W 32 and width 1920, left 1900 ends at column 20; left 2000 gives -80, an empty range.
  const int c1 = std::min(shape->W, width - left);
  const int r0 = std::max(0, -top);
  const int r1 = std::min(rows, height - top);
  for (int r = r0; r < r1; ++r) {
    for (int c = c0; c < c1; ++c) {
      const std::size_t to = at(static_cast<long long>(top + r) * stride + 4LL * (left + c));
      if (to + 4 > picture.size()) continue;
      std::uint8_t* px = picture.data() + to;
      if (shape->Type == kCursorMonochrome) {
        drawMonochrome(px, *shape, rows, c, r);
      } else if (const std::uint8_t* s = colorPixel(*shape, c, r); s != nullptr) {
        if (shape->Type == kCursorColor) {
          drawColor(px, s);
        } else {
          drawMaskedColor(px, s);
        }
      }
    }
  }
}

}  // namespace ovrix::capture
