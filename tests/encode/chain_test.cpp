// The encoding chain for real: New encodes pictures of coloured tiles (on
// Windows under Wine, where it finds no Media Foundation encoder and falls
// through to openh264, its DLL beside this program), each picture followed by
// refreshes of it unchanged, as a still screen is refreshed. The stream is
// written to encode_chain.h264 in the current folder, and the tiles each
// decoded picture should show, in order, to encode_chain.tiles; a host-side
// test (chain_decode.cmake) decodes the stream with FFmpeg's decoder and
// compares, so pictures shown out of order or not at all fail there.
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
// Refreshes of each picture: its refines, then repeats.
constexpr int kRefreshes = 6;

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

// Picture p shows tile t in colour t, or t + 1 for the tiles before p: each
// picture after the first changes one tile, so it is coded as a change of
// the one before (a P picture), not as a new start.
colour tileColour(int picture, int tile) {
  return kPalette[static_cast<std::size_t>(tile + (tile < picture ? 1 : 0)) % kPalette.size()];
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

TEST(EncodeChain, NewEncodesTilesIntoAStreamForTheHostToDecode) {
  core::Result<std::unique_ptr<Encoder>> opened = New(kW, kH);
  ASSERT_TRUE(opened) << opened.error().Message();
  std::unique_ptr<Encoder> encoder = std::move(*opened);
  EXPECT_EQ(encoder->Name(), kOpenH264Name);

  std::ofstream stream("encode_chain.h264", std::ios::binary | std::ios::trunc);
  std::ofstream tiles("encode_chain.tiles", std::ios::binary | std::ios::trunc);
  ASSERT_TRUE(stream && tiles);
  // Line 1: width height pictures; then per tile: picture x y size r g b.
  tiles << kW << ' ' << kH << ' ' << kPictures * (1 + kRefreshes) << '\n';
  int decoded = 0;  // pictures the stream holds so far
  for (int p = 0; p < kPictures; ++p) {
    const core::Bytes bgra = tilesPicture(p);
    for (int refresh = 0; refresh <= kRefreshes; ++refresh, ++decoded) {
      const capture::Frame frame{
          .BGRA = bgra, .W = kW, .H = kH, .Stride = kW * 4, .Changed = refresh == 0};
      core::Result<core::Bytes> unit = encoder->Encode(frame);
      ASSERT_TRUE(unit) << unit.error().Message();
      ASSERT_FALSE(unit->empty());
      // The last refreshes repeat the picture: a slice header and no more.
      if (refresh == kRefreshes) {
        EXPECT_LT(unit->size(), 24u);
      }
      stream.write(reinterpret_cast<const char*>(unit->data()),
                   static_cast<std::streamsize>(unit->size()));
      for (int t = 0; t < (kW / kTile) * (kH / kTile); ++t) {
        const colour c = tileColour(p, t);
        tiles << decoded << ' ' << (t % (kW / kTile)) * kTile << ' ' << (t / (kW / kTile)) * kTile
              << ' ' << kTile << ' ' << int{c.r} << ' ' << int{c.g} << ' ' << int{c.b} << '\n';
      }
    }
  }
  stream.close();
  tiles.close();
  EXPECT_TRUE(stream && tiles);
  EXPECT_TRUE(encoder->Close());
}

}  // namespace
}  // namespace ovrix::encode
