// The XGetImage grabber: every picture travels over the connection and is
// copied once more into the grabber's own buffer. The fallback for servers
// without MIT-SHM or on another machine.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "capture/capture.h"
#include "capture/grabber_x11.h"

namespace ovrix::capture {
namespace {

class ImageGrabber final : public Grabber {
 public:
  ImageGrabber(Display* display, Window root, int width, int height)
      : display_(display), root_(root) {
    resize(width, height);
  }

  core::Status Grab(int x, int y) override {
    ImagePtr image(XGetImage(display_, root_, x, y, static_cast<unsigned>(width_),
                             static_cast<unsigned>(height_), AllPlanes, ZPixmap));
    if (!image) {
      return core::Fail(core::Errorf("xgetimage: cannot read {}x{} at {},{}: {}", width_, height_,
                                     x, y, ErrDesktopUnavailable));
    }
    if (auto status = checkLayout(*image); !status) {
      return core::Fail(core::Errorf("xgetimage: {}", status.error()));
    }
    std::memcpy(pixels_.data(), image->data, pixels_.size());
    return {};
  }

  std::span<std::uint8_t> Pixels() override { return pixels_; }

  core::Status Resize(int width, int height) override {
    resize(width, height);
    return {};
  }

 private:
  void resize(int width, int height) {
    width_ = width;
    height_ = height;
    pixels_.assign(4 * static_cast<std::size_t>(width) * static_cast<std::size_t>(height), 0);
  }

  Display* display_;
  Window root_;
  int width_ = 0;
  int height_ = 0;
  std::vector<std::uint8_t> pixels_;
};

}  // namespace

core::Result<std::unique_ptr<Grabber>> makeImageGrabber(Display* display, Window root, int width,
                                                        int height) {
  // One pixel tells the layout every later picture will have.
  ImagePtr probe(XGetImage(display, root, 0, 0, 1, 1, AllPlanes, ZPixmap));
  if (!probe) {
    return core::Fail(core::Errorf("cannot read the screen: {}", ErrDesktopUnavailable));
  }
  if (auto status = checkLayout(*probe); !status) return core::Fail(status.error());
  return std::make_unique<ImageGrabber>(display, root, width, height);
}

}  // namespace ovrix::capture
