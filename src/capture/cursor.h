// Pointer shapes and composing them into a captured picture.
//
// drawCursor is pure: it changes only the picture it is given, so any thread
// may call it on a picture it owns.
#ifndef OVRIX_CAPTURE_CURSOR_H_
#define OVRIX_CAPTURE_CURSOR_H_

#include <cstdint>
#include <span>
#include <vector>

namespace ovrix::capture {

// How the bytes of a CursorShape are laid out (the values of the Windows
// pointer-shape types, so that shapes read there need no translation).
//
// Monochrome: an AND mask of H / 2 rows followed by an XOR mask of H / 2 rows,
// one bit per pixel, most significant bit first.
inline constexpr std::uint32_t kCursorMonochrome = 1;
// Colour: rows of 4-byte pixels, blue, green, red and straight (not
// premultiplied) alpha.
inline constexpr std::uint32_t kCursorColor = 2;
// Masked colour: rows of 4-byte pixels; where the fourth byte is non-zero the
// colour is XORed into the screen, elsewhere it replaces the screen.
inline constexpr std::uint32_t kCursorMaskedColor = 4;

// One pointer shape; owns its bytes.
struct CursorShape {
  std::uint32_t Type = 0;  // kCursor...; other values draw nothing
  int W = 0;               // width in pixels
  int H = 0;               // rows of Data (for a monochrome shape, both masks)
  int Pitch = 0;           // bytes from one row of Data to the next
  int HotX = 0;            // the hot spot, in pixels from the shape's top-left corner
  int HotY = 0;
  std::vector<std::uint8_t> Data;
};

// The rows the shape covers on screen: H, or H / 2 for a monochrome shape.
[[nodiscard]] int cursorRows(const CursorShape& shape);

// Composes shape into a BGRA picture of width x height pixels whose rows are
// stride bytes apart, with the hot spot on picture pixel (x, y). Shape pixel
// (c, r) lands on (x + c - HotX, y + r - HotY); pixels off the picture are
// skipped, and so are shape pixels whose bytes lie beyond Data. Only the blue,
// green and red bytes change, except that a colour shape sets the picture's
// alpha byte to 255 where it draws. A null shape, or one with W < 1, H < 1 or
// Pitch < 1, draws nothing.
void drawCursor(std::span<std::uint8_t> picture, int width, int height, int stride,
                const CursorShape* shape, int x, int y);

}  // namespace ovrix::capture

#endif  // OVRIX_CAPTURE_CURSOR_H_
