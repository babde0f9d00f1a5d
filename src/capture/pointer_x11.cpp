#include "capture/pointer_x11.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>

namespace ovrix::capture {
namespace {

struct CursorImageFree {
  void operator()(XFixesCursorImage* image) const { XFree(image); }
};

// XFixes gives premultiplied alpha; drawCursor blends with straight alpha.
std::uint8_t unpremultiply(std::uint32_t channel, std::uint32_t alpha) {
  if (alpha == 0) return 0;
  // Adding alpha / 2 rounds to nearest: channel 64 at alpha 128 gives 16384 / 128 = 128. The cap
  // matters when a channel exceeds its alpha, as 200 at alpha 100 would give 510.
  return static_cast<std::uint8_t>(
      std::min<std::uint32_t>(255, (channel * 255 + alpha / 2) / alpha));
}

// The XFixes image as a colour shape: one 32-bit ARGB value per pixel, held in
// the low bits of an unsigned long.
void convert(const XFixesCursorImage& image, CursorShape& shape) {
  shape.Type = kCursorColor;
  shape.W = image.width;
  shape.H = image.height;
  shape.Pitch = 4 * image.width;
  shape.HotX = image.xhot;
  shape.HotY = image.yhot;
  const std::size_t count =
      static_cast<std::size_t>(image.width) * static_cast<std::size_t>(image.height);
  shape.Data.resize(4 * count);
  for (std::size_t i = 0; i < count; ++i) {
    const auto argb = static_cast<std::uint32_t>(image.pixels[i]);
    const std::uint32_t alpha = argb >> 24;
    // Bytes are stored blue, green, red, alpha, whatever the host's byte order.
    shape.Data[4 * i] = unpremultiply(argb & 0xff, alpha);
    shape.Data[4 * i + 1] = unpremultiply((argb >> 8) & 0xff, alpha);
    shape.Data[4 * i + 2] = unpremultiply((argb >> 16) & 0xff, alpha);
    shape.Data[4 * i + 3] = static_cast<std::uint8_t>(alpha);
  }
}

// Asks for an event at every move of any pointer, and at every change of its
// shape; false when the server cannot send the first.
bool watch(Display* display, Window root) {
  int opcode = 0;
  int event = 0;
  int error = 0;
  if (XQueryExtension(display, "XInputExtension", &opcode, &event, &error) == 0) return false;
  int major = 2;
  int minor = 0;
  if (XIQueryVersion(display, &major, &minor) != Success || major < 2) return false;
  unsigned char bits[XIMaskLen(XI_RawMotion)] = {};
  XISetMask(bits, XI_RawMotion);
  XIEventMask mask{.deviceid = XIAllMasterDevices, .mask_len = sizeof bits, .mask = bits};
  if (XISelectEvents(display, root, &mask, 1) != Success) return false;
  XFixesSelectCursorInput(display, root, XFixesDisplayCursorNotifyMask);
  return true;
}

}  // namespace

core::Result<std::unique_ptr<PointerReader>> PointerReader::Create(Display* display, Window root) {
  int event_base = 0;
  int error_base = 0;
  if (XFixesQueryExtension(display, &event_base, &error_base) == 0) {
    return core::Fail(core::Error::New("the server has no XFixes extension"));
  }
  return std::make_unique<PointerReader>(display, watch(display, root));
}

core::Result<PointerState> PointerReader::Read() {
  std::unique_ptr<XFixesCursorImage, CursorImageFree> image(XFixesGetCursorImage(display_));
  if (!image) return core::Fail(core::Error::New("x11: cannot read the pointer"));
  // The flag forces the first conversion even if the server's serial equals the initial 0.
  if (!have_shape_ || image->cursor_serial != serial_) {
    convert(*image, shape_);
    serial_ = image->cursor_serial;
    have_shape_ = true;
  }
  return PointerState{image->x, image->y, serial_, &shape_};
}

}  // namespace ovrix::capture
