#include "capture/cursor.h"

#include <gtest/gtest.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace ovrix::capture {
namespace {

// A BGRA picture filled with one colour, with stride - 4 * width padding
// bytes at the end of each row that drawing must never touch.
struct Picture {
  Picture(int width, int height, std::array<std::uint8_t, 4> bgra, int padding = 0)
      : W(width), H(height), Stride(4 * width + padding) {
    Bytes.assign(static_cast<std::size_t>(Stride * H), 0xEE);
    for (int y = 0; y < H; ++y) {
      for (int x = 0; x < W; ++x) {
        for (int i = 0; i < 4; ++i)
          Bytes[Offset(x, y) + static_cast<std::size_t>(i)] = bgra[static_cast<std::size_t>(i)];
      }
    }
  }
  [[nodiscard]] std::size_t Offset(int x, int y) const {
    return static_cast<std::size_t>(y * Stride + 4 * x);
  }
  [[nodiscard]] std::array<std::uint8_t, 4> At(int x, int y) const {
    const std::size_t o = Offset(x, y);
    return {Bytes[o], Bytes[o + 1], Bytes[o + 2], Bytes[o + 3]};
  }
  void Draw(const CursorShape* shape, int x, int y) {
    drawCursor(Bytes, W, H, Stride, shape, x, y);
  }

  int W;
  int H;
  int Stride;
  std::vector<std::uint8_t> Bytes;
};

// A colour shape of w x h pixels, all the same BGRA value.
CursorShape SolidColor(int w, int h, std::array<std::uint8_t, 4> bgra, int hot_x = 0,
                       int hot_y = 0) {
  CursorShape shape{kCursorColor, w, h, 4 * w, hot_x, hot_y, {}};
  for (int i = 0; i < w * h; ++i)
    shape.Data.insert(shape.Data.end(), bgra.begin(), bgra.end());
  return shape;
}

constexpr std::array<std::uint8_t, 4> kGrey = {0x40, 0x50, 0x60, 0x00};
constexpr std::array<std::uint8_t, 4> kOpaqueRed = {0, 0, 0xff, 0xff};

TEST(DrawCursorTest, MonochromeShapeDrawsHalfItsRows) {
  // 32 x 64: an AND mask of 32 rows of zeros and an XOR mask of 32 rows of
  // ones, so every visible pixel is white.
  CursorShape shape{kCursorMonochrome, 32, 64, 4, 0, 0, std::vector<std::uint8_t>(128, 0x00)};
  shape.Data.insert(shape.Data.end(), 128, 0xff);
  Picture picture(64, 80, kGrey);
  picture.Draw(&shape, 10, 10);
  for (int y = 0; y < picture.H; ++y) {
    for (int x = 0; x < picture.W; ++x) {
      const bool inside = x >= 10 && x < 42 && y >= 10 && y < 42;
      const std::array<std::uint8_t, 4> want =
          inside ? std::array<std::uint8_t, 4>{0xff, 0xff, 0xff, kGrey[3]} : kGrey;
      ASSERT_EQ(picture.At(x, y), want) << x << "," << y;
    }
  }
}

TEST(DrawCursorTest, MonochromeMasksCombine) {
  // Four columns: AND 0/XOR 0, AND 0/XOR 1, AND 1/XOR 0, AND 1/XOR 1.
  CursorShape shape{kCursorMonochrome, 4, 2, 1, 0, 0, {0b0011'0000, 0b0101'0000}};
  Picture picture(4, 1, {0x12, 0x34, 0x56, 0x78});
  picture.Draw(&shape, 0, 0);
  EXPECT_EQ(picture.At(0, 0), (std::array<std::uint8_t, 4>{0x00, 0x00, 0x00, 0x78}));  // black
  EXPECT_EQ(picture.At(1, 0), (std::array<std::uint8_t, 4>{0xff, 0xff, 0xff, 0x78}));  // white
  EXPECT_EQ(picture.At(2, 0), (std::array<std::uint8_t, 4>{0x12, 0x34, 0x56, 0x78}));  // screen
  EXPECT_EQ(picture.At(3, 0), (std::array<std::uint8_t, 4>{0xed, 0xcb, 0xa9, 0x78}));  // inverted
}

TEST(DrawCursorTest, ColorBlendsByAlphaAndRoundsBackToTheScreen) {
  // Alpha 0 must give back every screen value exactly, thanks to the rounding.
  for (int screen = 0; screen < 256; ++screen) {
    const auto s = static_cast<std::uint8_t>(screen);
    Picture picture(1, 1, {s, s, s, 0});
    const CursorShape clear = SolidColor(1, 1, {0xff, 0x80, 0x00, 0});
    picture.Draw(&clear, 0, 0);
    ASSERT_EQ(picture.At(0, 0), (std::array<std::uint8_t, 4>{s, s, s, 0xff})) << screen;
  }
  struct Case {
    std::uint8_t alpha;
    std::array<std::uint8_t, 4> want;
  };
  for (const Case& c : {Case{255, {200, 0, 17, 0xff}},
                        // (200 * 128 + 17 * 127 + 127) / 255 = 109, and so on.
                        Case{128, {109, 8, 17, 0xff}}}) {
    Picture picture(1, 1, {17, 17, 17, 0});
    const CursorShape shape = SolidColor(1, 1, {200, 0, 17, c.alpha});
    picture.Draw(&shape, 0, 0);
    EXPECT_EQ(picture.At(0, 0), c.want) << int{c.alpha};
  }
}

TEST(DrawCursorTest, MaskedColorXorsWhereMaskedAndReplacesElsewhere) {
  CursorShape shape{
      kCursorMaskedColor, 2, 1, 8, 0, 0, {0x0f, 0xf0, 0xff, 0xff, 0x0f, 0xf0, 0xff, 0x00}};
  Picture picture(2, 1, {0x11, 0x22, 0x33, 0x44});
  picture.Draw(&shape, 0, 0);
  EXPECT_EQ(picture.At(0, 0), (std::array<std::uint8_t, 4>{0x1e, 0xd2, 0xcc, 0x44}));
  EXPECT_EQ(picture.At(1, 0), (std::array<std::uint8_t, 4>{0x0f, 0xf0, 0xff, 0x44}));
}

TEST(DrawCursorTest, ClipsAtEveryEdge) {
  // A 4 x 4 opaque shape with its hot spot at (1, 2), placed so that it hangs
  // over each edge and corner of a 10 x 8 picture in turn, and once fully off.
  struct Case {
    const char* name;
    int x, y;  // hot spot position
  };
  const Case cases[] = {
      {"inside", 5, 4},       {"half off left", -1, 4}, {"off right", 9, 4},
      {"off top", 5, 0},      {"off bottom", 5, 7},     {"top-left corner", -1, -1},
      {"bottom-right", 9, 7}, {"entirely off", 30, 30}, {"entirely off left", -3, 4},
  };
  const CursorShape shape = SolidColor(4, 4, kOpaqueRed, 1, 2);
  for (const Case& c : cases) {
    Picture picture(10, 8, kGrey, /*padding=*/8);
    picture.Draw(&shape, c.x, c.y);
    for (int y = 0; y < picture.H; ++y) {
      for (int x = 0; x < picture.W; ++x) {
        const bool covered = x >= c.x - 1 && x < c.x + 3 && y >= c.y - 2 && y < c.y + 2;
        ASSERT_EQ(picture.At(x, y), covered ? kOpaqueRed : kGrey)
            << c.name << " at " << x << "," << y;
      }
      for (int pad = 4 * picture.W; pad < picture.Stride; ++pad) {
        ASSERT_EQ(picture.Bytes[static_cast<std::size_t>(y * picture.Stride + pad)], 0xEE)
            << c.name << ": row padding written";
      }
    }
  }
}

TEST(DrawCursorTest, DrawsNothingForMissingOrEmptyShapes) {
  const CursorShape good = SolidColor(2, 2, kOpaqueRed);
  auto with = [&](auto change) {
    CursorShape shape = good;
    change(shape);
    return shape;
  };
  const CursorShape shapes[] = {
      with([](CursorShape& s) { s.W = 0; }),
      with([](CursorShape& s) { s.H = 0; }),
      with([](CursorShape& s) { s.Pitch = 0; }),
      with([](CursorShape& s) { s.Type = 3; }),
      with([](CursorShape& s) { s.Data.clear(); }),
      // Monochrome of height 1: no whole row of AND and XOR.
      CursorShape{kCursorMonochrome, 8, 1, 1, 0, 0, {0x00}},
  };
  for (const CursorShape& shape : shapes) {
    Picture picture(4, 4, kGrey);
    picture.Draw(&shape, 1, 1);
    EXPECT_EQ(picture.Bytes, Picture(4, 4, kGrey).Bytes);
  }
  Picture picture(4, 4, kGrey);
  picture.Draw(nullptr, 1, 1);
  EXPECT_EQ(picture.Bytes, Picture(4, 4, kGrey).Bytes);
}

TEST(DrawCursorTest, SkipsShapePixelsBeyondItsData) {
  // Colour: the second row is missing from Data.
  CursorShape color = SolidColor(2, 2, kOpaqueRed);
  color.Data.resize(8);
  Picture picture(2, 2, kGrey);
  picture.Draw(&color, 0, 0);
  EXPECT_EQ(picture.At(1, 0), kOpaqueRed);
  EXPECT_EQ(picture.At(0, 1), kGrey);

  // Monochrome: the XOR byte of the second row is missing.
  CursorShape mono{kCursorMonochrome, 8, 4, 1, 0, 0, {0x00, 0x00, 0xff}};
  Picture bw(8, 2, kGrey);
  bw.Draw(&mono, 0, 0);
  EXPECT_EQ(bw.At(7, 0), (std::array<std::uint8_t, 4>{0xff, 0xff, 0xff, 0x00}));
  EXPECT_EQ(bw.At(0, 1), kGrey);
}

}  // namespace
}  // namespace ovrix::capture
