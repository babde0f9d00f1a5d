/*
 * Releases Xlib images and accepts only those whose bytes can be copied out unconverted.
 */
#include "capture/grabber_x11.h"

namespace ovrix::capture {

void ImageFree::operator()(XImage* image) const {
  XDestroyImage(image);
}

core::Status checkLayout(const XImage& image) {
  // Least significant byte first with these masks puts blue at the lowest address, and a line of
  // exactly 4 * width bytes has no padding.
  if (image.bits_per_pixel == 32 && image.byte_order == LSBFirst && image.red_mask == 0xff0000 &&
      image.green_mask == 0x00ff00 && image.blue_mask == 0x0000ff &&
      image.bytes_per_line == 4 * image.width) {
    return {};
  }
  return core::Fail(core::Errorf(
      "unsupported pixel layout (depth {}, {} bits per pixel, {} first, masks {:x}/{:x}/{:x})",
      image.depth, image.bits_per_pixel, image.byte_order == LSBFirst ? "LSB" : "MSB",
      image.red_mask, image.green_mask, image.blue_mask));
}

}  // namespace ovrix::capture
