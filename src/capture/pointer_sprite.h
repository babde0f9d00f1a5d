// The pointer drawn into a picture that is kept between grabs, so that moving
// it costs two small copies instead of a new picture.
//
// Draw saves the pixels the shape covers before drawing over them; Erase puts
// them back, leaving the picture exactly as it was before Draw. When the
// picture is replaced (a new grab, a new size), Forget drops the saved pixels
// without writing them.
//
// Not thread-safe: the capturer that owns the picture owns its sprite.
#ifndef OVRIX_CAPTURE_POINTER_SPRITE_H_
#define OVRIX_CAPTURE_POINTER_SPRITE_H_

#include <cstdint>
#include <span>
#include <vector>

#include "capture/cursor.h"

namespace ovrix::capture {

class PointerSprite {
 public:
  // Draws shape with its hot spot at (x, y) of a BGRA picture of width x height
  // pixels, rows stride bytes apart (as drawCursor). The sprite must not be
  // drawn already. True when the shape covers at least one picture pixel.
  bool Draw(std::span<std::uint8_t> picture, int width, int height, int stride,
            const CursorShape& shape, int x, int y);
  // Puts back the pixels saved by Draw into the same picture; nothing if the
  // sprite is not drawn. True when any pixel was put back.
  bool Erase(std::span<std::uint8_t> picture, int stride);
  // The picture was overwritten: the sprite is no longer in it.
  void Forget() { drawn_ = false; }
  // Draw was called and neither Erase nor Forget since.
  [[nodiscard]] bool Drawn() const { return drawn_; }

 private:
  std::vector<std::uint8_t> saved_;  // the covered rows, 4 * w_ bytes each
  int x_ = 0;                        // the covered rectangle, clipped to the picture
  int y_ = 0;
  int w_ = 0;
  int h_ = 0;
  bool drawn_ = false;
};

}  // namespace ovrix::capture

#endif  // OVRIX_CAPTURE_POINTER_SPRITE_H_
