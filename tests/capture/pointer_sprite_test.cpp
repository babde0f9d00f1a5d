/*
 * Checks that a pointer drawn into a picture can be taken out again without a trace. Draw keeps
 * the pixels it covers, Erase puts them back, and Forget drops them when the picture itself has
 * been replaced. To move the pointer, Erase must come before the next Draw, or the old pointer
 * would be saved as part of the picture.
 */
#include "capture/pointer_sprite.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <vector>

namespace ovrix::capture {
namespace {

constexpr int kW = 16;
constexpr int kH = 12;
// Rows are 4 * 16 + 4 = 68 bytes, four more than their pixels need, so code that confuses the
// stride with the width shows up.
constexpr int kStride = 4 * kW + 4;

// A picture where every byte differs from its neighbours, so that a pixel put
// back in the wrong place shows.
std::vector<std::uint8_t> Pattern() {
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(kStride * kH));
  // The cast wraps modulo 256: index 36 gives 255 and index 37 gives 6.
  for (std::size_t i = 0; i < bytes.size(); ++i)
    bytes[i] = static_cast<std::uint8_t>(i * 7 + 3);
  return bytes;
}

CursorShape Opaque(int w, int h, int hot_x, int hot_y) {
  CursorShape shape{kCursorColor, w, h, 4 * w, hot_x, hot_y, {}};
  shape.Data.assign(static_cast<std::size_t>(4 * w * h), 0xff);
  return shape;
}

TEST(PointerSpriteTest, EraseRestoresThePictureWhereverTheSpriteWas) {
  const CursorShape shape = Opaque(5, 4, 2, 1);
  struct Case {
    const char* name;
    int x, y;
    bool covers;
  };
  // The hot spot (2, 1) is taken off the position: at (0, 5) the sprite starts at X -2 and three
  // of its five columns are visible, while at (5, -3) its four rows end just above the picture.
  const Case cases[] = {{"inside", 6, 6, true},
                        {"over the left edge", 0, 5, true},
                        {"over the bottom-right", 15, 11, true},
                        {"off the picture", 40, 5, false},
                        {"off above", 5, -3, false}};
  for (const Case& c : cases) {
    std::vector<std::uint8_t> picture = Pattern();
    PointerSprite sprite;
    EXPECT_EQ(sprite.Draw(picture, kW, kH, kStride, shape, c.x, c.y), c.covers) << c.name;
    EXPECT_EQ(picture != Pattern(), c.covers) << c.name;
    // Drawn holds even for a sprite wholly off the picture; only the results of Draw and Erase
    // tell whether pixels changed.
    EXPECT_TRUE(sprite.Drawn());
    EXPECT_EQ(sprite.Erase(picture, kStride), c.covers) << c.name;
    EXPECT_EQ(picture, Pattern()) << c.name;
    EXPECT_FALSE(sprite.Drawn());
    EXPECT_FALSE(sprite.Erase(picture, kStride)) << "a second Erase has nothing to put back";
  }
}

TEST(PointerSpriteTest, MovingLeavesOnlyTheNewPointer) {
  const CursorShape shape = Opaque(3, 3, 1, 1);
  std::vector<std::uint8_t> picture = Pattern();
  PointerSprite sprite;
  sprite.Draw(picture, kW, kH, kStride, shape, 3, 3);
  sprite.Erase(picture, kStride);
  sprite.Draw(picture, kW, kH, kStride, shape, 10, 8);

  std::vector<std::uint8_t> want = Pattern();
  drawCursor(want, kW, kH, kStride, &shape, 10, 8);
  EXPECT_EQ(picture, want);
}

TEST(PointerSpriteTest, ForgetLeavesAReplacedPictureAlone) {
  const CursorShape shape = Opaque(3, 3, 0, 0);
  std::vector<std::uint8_t> picture = Pattern();
  PointerSprite sprite;
  sprite.Draw(picture, kW, kH, kStride, shape, 2, 2);
  // A new grab replaced the picture: the saved pixels are stale.
  std::vector<std::uint8_t> fresh(picture.size(), 0x5a);
  sprite.Forget();
  EXPECT_FALSE(sprite.Erase(fresh, kStride));
  EXPECT_EQ(fresh, std::vector<std::uint8_t>(picture.size(), 0x5a));
}

}  // namespace
}  // namespace ovrix::capture
