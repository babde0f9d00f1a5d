// The Windows encoding chain for real: under Wine, New finds no Media
// Foundation encoder and falls through to openh264 (its DLL beside this
// program), and encodes pictures of coloured tiles. The stream is written to
// encode_chain.h264 in the current folder, and the tiles each picture should
// show to encode_chain.tiles; a host-side test (chain_win_decode.cmake)
// decodes the stream with another decoder and compares.
#include <gtest/gtest.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <fstream>
#include <memory>
#include <string>

#include "capture/capture.h"
#include "core/encoding.h"
#include "encode/encoder.h"
#include "encode/openh264.h"

namespace ovrix::encode {
namespace {

constexpr int kW = 128;
constexpr int kH = 64;
constexpr int kTile = 32;
constexpr int kPictures = 3;

struct colour {
  std::uint8_t r, g, b;
};

// Away from the ends of the range, so limited-range YUV keeps them exactly
// enough; each differs from the others by far more than the tolerance.
constexpr std::array<colour, 8> kPalette = {{
    {200, 40, 40},
    {40, 200, 40},
    {40, 40, 200},
    {200, 200, 40},
    {40, 200, 200},
    {200, 40, 200},
    {230, 230, 230},
    {30, 30, 30},
}};

// Picture p shows tile t in colour (t + p) mod 8: every picture changes every
// tile, so the pictures after the keyframe carry real changes.
colour tileColour(int picture, int tile) {
  return kPalette[static_cast<std::size_t>(tile + picture) % kPalette.size()];
}

core::Bytes tilesPicture(int picture) {
  core::Bytes bgra(static_cast<std::size_t>(kW) * kH * 4);
  for (int y = 0; y < kH; ++y) {
    for (int x = 0; x < kW; ++x) {
      const colour c = tileColour(picture, (y / kTile) * (kW / kTile) + x / kTile);
      std::uint8_t* px = &bgra[static_cast<std::size_t>(y * kW + x) * 4];
      px[0] = c.b;
      px[1] = c.g;
      px[2] = c.r;
      px[3] = 255;
    }
  }
  return bgra;
}

TEST(EncodeChainWin, NewEncodesTilesIntoAStreamForTheHostToDecode) {
  core::Result<std::unique_ptr<Encoder>> opened = New(kW, kH);
  ASSERT_TRUE(opened) << opened.error().Message();
  std::unique_ptr<Encoder> encoder = std::move(*opened);
  EXPECT_EQ(encoder->Name(), kOpenH264Name);

  std::ofstream stream("encode_chain.h264", std::ios::binary | std::ios::trunc);
  std::ofstream tiles("encode_chain.tiles", std::ios::binary | std::ios::trunc);
  ASSERT_TRUE(stream && tiles);
  // Line 1: width height pictures; then per tile: picture x y size r g b.
  tiles << kW << ' ' << kH << ' ' << kPictures << '\n';
  for (int p = 0; p < kPictures; ++p) {
    const core::Bytes bgra = tilesPicture(p);
    const capture::Frame frame{.BGRA = bgra, .W = kW, .H = kH, .Stride = kW * 4, .Changed = true};
    core::Result<core::Bytes> unit = encoder->Encode(frame);
    ASSERT_TRUE(unit) << unit.error().Message();
    ASSERT_FALSE(unit->empty());
    stream.write(reinterpret_cast<const char*>(unit->data()),
                 static_cast<std::streamsize>(unit->size()));
    for (int t = 0; t < (kW / kTile) * (kH / kTile); ++t) {
      const colour c = tileColour(p, t);
      tiles << p << ' ' << (t % (kW / kTile)) * kTile << ' ' << (t / (kW / kTile)) * kTile << ' '
            << kTile << ' ' << int{c.r} << ' ' << int{c.g} << ' ' << int{c.b} << '\n';
    }
  }
  stream.close();
  tiles.close();
  EXPECT_TRUE(stream && tiles);
  EXPECT_TRUE(encoder->Close());
}

}  // namespace
}  // namespace ovrix::encode
