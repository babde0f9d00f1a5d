// Test only: desktop-like BGRA pictures for encoder tests and benchmarks: a
// shaded background, a taskbar, and a white window full of lines of text-like
// marks, which can be typed into or scrolled one picture at a time.
#ifndef OVRIX_TESTS_ENCODE_DESKTOP_PICTURE_H_
#define OVRIX_TESTS_ENCODE_DESKTOP_PICTURE_H_

#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "capture/capture.h"
#include "core/encoding.h"

namespace ovrix::encode {

class desktopPicture {
 public:
  static constexpr int kGlyphW = 7;
  static constexpr int kLineH = 14;

  desktopPicture(int width, int height)
      : w_(width),
        h_(height),
        bgra_(static_cast<std::size_t>(width) * 4 * static_cast<std::size_t>(height)) {
    for (int y = 0; y < h_; ++y) {
      for (int x = 0; x < w_; ++x)
        put(x, y, static_cast<std::uint8_t>(120 + y * 100 / h_),
            static_cast<std::uint8_t>(70 + x * 60 / w_), 40);
    }
    fill(0, h_ - h_ / 25, w_, h_ / 25, 60, 60, 60);  // taskbar
    winX_ = w_ / 10;
    winY_ = h_ / 10;
    winW_ = w_ * 7 / 10;
    winH_ = h_ * 7 / 10;
    fill(winX_, winY_ - kLineH, winW_, kLineH, 150, 90, 30);  // title bar
    drawText(0);
  }

  // Types one more mark after the last one, line by line from the top of the
  // window (back to the top when it is full); starting a line clears it.
  void type() {
    const int cols = (winW_ - 8) / kGlyphW;
    const int lines = (winH_ - 8) / kLineH;
    const int line = (typed_ / cols) % lines;
    const int col = typed_ % cols;
    if (col == 0) fill(winX_ + 4, winY_ + 4 + line * kLineH, winW_ - 8, kLineH, 255, 255, 255);
    glyph(winX_ + 4 + col * kGlyphW, winY_ + 4 + line * kLineH,
          static_cast<unsigned>(typed_) * 2654435761u);
    ++typed_;
  }

  // Moves the window's text up by one line.
  void scroll() { drawText(++scrolled_); }

  [[nodiscard]] const core::Bytes& bgra() const { return bgra_; }
  [[nodiscard]] capture::Frame frame() const {
    return capture::Frame{.BGRA = bgra_, .W = w_, .H = h_, .Stride = w_ * 4, .Changed = true};
  }

 private:
  void put(int x, int y, std::uint8_t r, std::uint8_t g, std::uint8_t b) {
    const std::size_t at =
        (static_cast<std::size_t>(y) * static_cast<std::size_t>(w_) + static_cast<std::size_t>(x)) *
        4;
    bgra_[at] = b;
    bgra_[at + 1] = g;
    bgra_[at + 2] = r;
    bgra_[at + 3] = 255;
  }

  void fill(int x0, int y0, int fw, int fh, std::uint8_t r, std::uint8_t g, std::uint8_t b) {
    for (int y = std::max(y0, 0); y < std::min(y0 + fh, h_); ++y) {
      for (int x = std::max(x0, 0); x < std::min(x0 + fw, w_); ++x)
        put(x, y, r, g, b);
    }
  }

  // A 5x9 mark chosen by seed, dark on the white window.
  void glyph(int x0, int y0, unsigned seed) {
    for (int y = 0; y < 9; ++y) {
      for (int x = 0; x < 5; ++x) {
        const unsigned bit = static_cast<unsigned>((y / 2) * 5 + x);
        if ((seed >> (bit % 31)) & 1u) put(x0 + x, y0 + 2 + y, 20, 20, 30);
      }
    }
  }

  void drawText(int firstLine) {
    fill(winX_, winY_, winW_, winH_, 255, 255, 255);
    const int cols = (winW_ - 8) / kGlyphW;
    const int lines = (winH_ - 8) / kLineH;
    for (int line = 0; line < lines; ++line) {
      const unsigned n = static_cast<unsigned>(firstLine + line);
      const int length = static_cast<int>(n * 7919u % static_cast<unsigned>(cols));
      for (int col = 0; col < length; ++col) {
        if ((n * 31u + static_cast<unsigned>(col) * 17u) % 9u == 0) continue;  // spaces
        glyph(winX_ + 4 + col * kGlyphW, winY_ + 4 + line * kLineH,
              (n * 1000003u + static_cast<unsigned>(col)) * 2654435761u);
      }
    }
  }

  const int w_;
  const int h_;
  core::Bytes bgra_;
  int winX_ = 0, winY_ = 0, winW_ = 0, winH_ = 0;
  int typed_ = 0;
  int scrolled_ = 0;
};

}  // namespace ovrix::encode

#endif  // OVRIX_TESTS_ENCODE_DESKTOP_PICTURE_H_
