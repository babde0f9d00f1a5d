/*
 * Saves a clipped rectangle of the picture, draws the pointer over it and can later write it back.
 * The rectangle and its tightly packed copy are the state that Draw leaves for Erase. There is
 * room for one save, so each Draw must be followed by Erase or Forget before the next.
 */
#include "capture/pointer_sprite.h"

#include <algorithm>
#include <cassert>
#include <cstddef>
#include <cstring>

namespace ovrix::capture {
namespace {

std::size_t rowStart(int row, int column, int stride) {
  // Widened before multiplying, so large offsets do not overflow int.
  return static_cast<std::size_t>(static_cast<long long>(row) * stride + 4LL * column);
}

}  // namespace

bool PointerSprite::Draw(std::span<std::uint8_t> picture, int width, int height, int stride,
                         const CursorShape& shape, int x, int y) {
  assert(!drawn_);
  const int left = x - shape.HotX;
  const int top = y - shape.HotY;
  x_ = std::max(0, left);
  y_ = std::max(0, top);
  // With left -5 and W 32, x_ is 0 and w_ 27; a shape wholly outside goes negative and becomes 0.
  w_ = std::max(0, std::min(width, left + shape.W) - x_);
  h_ = std::max(0, std::min(height, top + cursorRows(shape)) - y_);
  if (w_ == 0) h_ = 0;  // nothing on the picture: nothing to save
  const std::size_t rowBytes = 4 * static_cast<std::size_t>(w_);
  saved_.resize(rowBytes * static_cast<std::size_t>(h_));
  for (int r = 0; r < h_; ++r) {
    std::memcpy(saved_.data() + rowBytes * static_cast<std::size_t>(r),
                picture.data() + rowStart(y_ + r, x_, stride), rowBytes);
  }
  drawCursor(picture, width, height, stride, &shape, x, y);
  // Set even when nothing was covered, so Erase or Forget is still due.
  drawn_ = true;
  return w_ > 0 && h_ > 0;
}

bool PointerSprite::Erase(std::span<std::uint8_t> picture, int stride) {
  if (!drawn_) return false;
  drawn_ = false;
  const std::size_t rowBytes = 4 * static_cast<std::size_t>(w_);
  for (int r = 0; r < h_; ++r) {
    std::memcpy(picture.data() + rowStart(y_ + r, x_, stride),
                saved_.data() + rowBytes * static_cast<std::size_t>(r), rowBytes);
  }
  return w_ > 0 && h_ > 0;
}

}  // namespace ovrix::capture
